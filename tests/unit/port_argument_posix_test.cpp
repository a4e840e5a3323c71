// --port values that are paths, where ports are device nodes: links and missing nodes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cli/flash_arguments.h"
#include "pty_support.h"
#include "serial/com_number.h"

namespace tolvane::cli {
namespace {

// A path that does not lead to a node the rule knows is bound, as given, to a number of its
// own from COM256 up; the same path gets the same number again.
TEST(ResolvePortArgument, MissingPathIsBoundAsGiven) {
    unit::ScratchDir dir;
    ASSERT_TRUE(dir.Valid());
    const std::string path = dir.Path("no-such-port");
    const auto number = ResolvePortArgument(path, PortNaming::DeviceNodes);
    ASSERT_TRUE(number.has_value());
    EXPECT_GE(*number, 256);
    EXPECT_EQ(NodeForComNumber(*number), path);
    EXPECT_EQ(ResolvePortArgument(path, PortNaming::DeviceNodes), number);
    UnbindComNumber(*number);
}

TEST(ResolvePortArgument, LinkToPseudoTerminalIsBoundAsTheLink) {
    unit::ScratchDir dir;
    unit::PseudoTerminal pty;
    ASSERT_TRUE(dir.Valid());
    ASSERT_TRUE(pty.Valid());
    const std::string link = dir.Path("device-link");
    std::filesystem::create_symlink(pty.SlavePath(), link);

    const auto number = ResolvePortArgument(link, PortNaming::DeviceNodes);
    ASSERT_TRUE(number.has_value());
    EXPECT_GE(*number, 256);
    EXPECT_EQ(NodeForComNumber(*number), link);
    UnbindComNumber(*number);
}

// A link to a node the rule knows takes that node's number and binds nothing.
TEST(ResolvePortArgument, LinkToRuleNodeTakesTheRuleNumber) {
    if (!std::filesystem::exists("/dev/ttyS0")) GTEST_SKIP() << "no /dev/ttyS0 here";
    unit::ScratchDir dir;
    ASSERT_TRUE(dir.Valid());
    const std::string link = dir.Path("serial-link");
    std::filesystem::create_symlink("/dev/ttyS0", link);

    EXPECT_EQ(ResolvePortArgument("/dev/ttyS0", PortNaming::DeviceNodes), 1);
    EXPECT_EQ(ResolvePortArgument(link, PortNaming::DeviceNodes), 1);
    EXPECT_EQ(ComNumberForNode(link), std::nullopt);
    EXPECT_EQ(NodeForComNumber(1), "/dev/ttyS0");
}

}  // namespace
}  // namespace tolvane::cli

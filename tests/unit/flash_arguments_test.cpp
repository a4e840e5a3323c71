#include "cli/flash_arguments.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "serial/com_number.h"
#include "unit_support.h"

namespace tolvane::cli {
namespace {

// What a parse should give; every member has a default, so a case names only what it sets.
struct Expected {
    std::string port = "";
    std::string firmware = "";
    bool help = false;
    bool quiet = false;
    bool list = false;
    bool all = false;
    std::string sysfsRoot = "/sys";
};

struct ParseCase {
    std::string name;
    std::vector<std::string> args;
    std::optional<Expected> expected;  // nothing: refused with a reason
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseFlashArgumentsCases : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseFlashArgumentsCases, Result) {
    const ParseCase& c = GetParam();
    std::string error;
    const auto parsed = ParseFlashArguments(c.args, error);
    if (!c.expected) {
        EXPECT_FALSE(parsed.has_value());
        EXPECT_FALSE(error.empty());
        return;
    }
    ASSERT_TRUE(parsed.has_value()) << error;
    EXPECT_EQ(parsed->port, c.expected->port);
    EXPECT_EQ(parsed->firmware, c.expected->firmware);
    EXPECT_EQ(parsed->help, c.expected->help);
    EXPECT_EQ(parsed->quiet, c.expected->quiet);
    EXPECT_EQ(parsed->list, c.expected->list);
    EXPECT_EQ(parsed->all, c.expected->all);
    EXPECT_EQ(parsed->sysfsRoot, c.expected->sysfsRoot);
}

constexpr std::nullopt_t kRefused = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseFlashArgumentsCases,
    ::testing::Values(
        ParseCase{"PortThenFile", {"--port", "COM7", "file.bin"}, Expected{.port = "COM7", .firmware = "file.bin"}},
        ParseCase{"FileThenPort", {"file.bin", "--port", "COM7"}, Expected{.port = "COM7", .firmware = "file.bin"}},
        ParseCase{"PortWithEquals", {"--port=7", "file.bin"}, Expected{.port = "7", .firmware = "file.bin"}},
        ParseCase{"ShortPortOption",
                  {"-p", "/dev/ttyACM0", "fw.pkg"},
                  Expected{.port = "/dev/ttyACM0", .firmware = "fw.pkg"}},
        // Without a port the flasher takes the first maker port of the list.
        ParseCase{"NoPort", {"file.bin"}, Expected{.firmware = "file.bin"}},
        ParseCase{
            "Quiet", {"-q", "-p", "COM3", "fw.pkg"}, Expected{.port = "COM3", .firmware = "fw.pkg", .quiet = true}},
        ParseCase{"QuietLong",
                  {"--port", "COM3", "fw.pkg", "--quiet"},
                  Expected{.port = "COM3", .firmware = "fw.pkg", .quiet = true}},
        ParseCase{"HelpAlone", {"--help"}, Expected{.help = true}},
        ParseCase{"ShortHelpAlone", {"-h"}, Expected{.help = true}},
        ParseCase{"FileStartingWithDashAfterDoubleDash",
                  {"--port", "COM7", "--", "-image.bin"},
                  Expected{.port = "COM7", .firmware = "-image.bin"}},
        ParseCase{"List", {"--list"}, Expected{.list = true}},
        ParseCase{"ListAll", {"-l", "-a"}, Expected{.list = true, .all = true}},
        ParseCase{"SysfsRoot",
                  {"--sysfs-root", "/tmp/sys", "file.bin"},
                  Expected{.firmware = "file.bin", .sysfsRoot = "/tmp/sys"}},
        // Refused with a reason.
        ParseCase{"EmptyPort", {"--port", "", "file.bin"}, kRefused},
        ParseCase{"EmptyPortWithEquals", {"--port=", "file.bin"}, kRefused},
        ParseCase{"NoFile", {"--port", "COM7"}, kRefused},
        ParseCase{"PortOptionWithoutValue", {"file.bin", "--port"}, kRefused},
        ParseCase{"ShortPortOptionWithoutValue", {"file.bin", "-p"}, kRefused},
        ParseCase{"SysfsRootWithoutValue", {"file.bin", "--sysfs-root"}, kRefused},
        ParseCase{"TwoFiles", {"--port", "COM7", "a.bin", "b.bin"}, kRefused},
        ParseCase{"TwoFilesOneAfterDoubleDash", {"--port", "COM7", "a.bin", "--", "b.bin"}, kRefused},
        ParseCase{"NoArguments", {}, kRefused},
        ParseCase{"UnknownLongOption", {"--port", "COM7", "--force", "file.bin"}, kRefused},
        ParseCase{"UnknownShortOption", {"-x", "--port", "COM7", "file.bin"}, kRefused},
        ParseCase{"PortOptionAfterDoubleDashIsAFile", {"--", "--port", "COM7"}, kRefused},
        ParseCase{"ListWithFile", {"--list", "file.bin"}, kRefused},
        ParseCase{"ListWithPort", {"--list", "--port", "COM7"}, kRefused},
        ParseCase{"AllWithoutList", {"--all", "file.bin"}, kRefused}),
    unit::CaseName());

TEST(ResolvePortArgument, ComNamesAndNumbers) {
    struct Case {
        std::string port;
        std::optional<int> number;
    };
    const std::vector<Case> cases = {
        {"COM7", 7},
        {"com12", 12},
        {"7", 7},
        {"COM0", std::nullopt},
        {"ttyACM0", std::nullopt},
        {"COM7x", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        EXPECT_EQ(ResolvePortArgument(c.port), c.number);
    }
}

// A path that does not lead to a node the rule knows is bound, as given, to a number of its
// own from COM256 up; the same path gets the same number again.
TEST(ResolvePortArgument, MissingPathIsBoundAsGiven) {
    unit::ScratchDir dir;
    ASSERT_TRUE(dir.Valid());
    const std::string path = dir.Path("no-such-port");
    const auto number = ResolvePortArgument(path);
    ASSERT_TRUE(number.has_value());
    EXPECT_GE(*number, 256);
    EXPECT_EQ(NodeForComNumber(*number), path);
    EXPECT_EQ(ResolvePortArgument(path), number);
    UnbindComNumber(*number);
}

TEST(ResolvePortArgument, RuleNodeKeepsItsNumberWhenAbsent) {
    // No ttyACM63 exists on a test machine; its number still follows the rule.
    EXPECT_EQ(ResolvePortArgument("/dev/ttyACM63"), 65 + 63);
}

TEST(ResolvePortArgument, LinkToPseudoTerminalIsBoundAsTheLink) {
    unit::ScratchDir dir;
    unit::PseudoTerminal pty;
    ASSERT_TRUE(dir.Valid());
    ASSERT_TRUE(pty.Valid());
    const std::string link = dir.Path("device-link");
    std::filesystem::create_symlink(pty.SlavePath(), link);

    const auto number = ResolvePortArgument(link);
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

    EXPECT_EQ(ResolvePortArgument("/dev/ttyS0"), 1);
    EXPECT_EQ(ResolvePortArgument(link), 1);
    EXPECT_EQ(ComNumberForNode(link), std::nullopt);
    EXPECT_EQ(NodeForComNumber(1), "/dev/ttyS0");
}

}  // namespace
}  // namespace tolvane::cli

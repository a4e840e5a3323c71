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

struct ParseCase {
    std::string name;
    std::vector<std::string> args;
    std::optional<FlashArguments> expected;  // nothing: refused with a reason
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

FlashArguments Parsed(std::string port, std::string firmware, bool help = false, bool quiet = false) {
    return FlashArguments{std::move(port), std::move(firmware), help, quiet};
}

class ParseFlashArgumentsCases : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseFlashArgumentsCases, Result) {
    const ParseCase& c = GetParam();
    std::string error;
    const auto parsed = ParseFlashArguments(c.args, error);
    if (!c.expected) {
        EXPECT_EQ(parsed.has_value(), false);
        EXPECT_FALSE(error.empty());
        return;
    }
    ASSERT_TRUE(parsed.has_value()) << error;
    EXPECT_EQ(parsed->port, c.expected->port);
    EXPECT_EQ(parsed->firmware, c.expected->firmware);
    EXPECT_EQ(parsed->help, c.expected->help);
    EXPECT_EQ(parsed->quiet, c.expected->quiet);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseFlashArgumentsCases,
    ::testing::Values(
        ParseCase{"PortThenFile", {"--port", "COM7", "file.bin"}, Parsed("COM7", "file.bin")},
        ParseCase{"FileThenPort", {"file.bin", "--port", "COM7"}, Parsed("COM7", "file.bin")},
        ParseCase{"PortWithEquals", {"--port=7", "file.bin"}, Parsed("7", "file.bin")},
        ParseCase{"ShortPortOption", {"-p", "/dev/ttyACM0", "fw.pkg"}, Parsed("/dev/ttyACM0", "fw.pkg")},
        ParseCase{"Quiet", {"-q", "-p", "COM3", "fw.pkg"}, Parsed("COM3", "fw.pkg", false, true)},
        ParseCase{"QuietLong", {"--port", "COM3", "fw.pkg", "--quiet"}, Parsed("COM3", "fw.pkg", false, true)},
        ParseCase{"HelpAlone", {"--help"}, Parsed("", "", true)},
        ParseCase{"ShortHelpAlone", {"-h"}, Parsed("", "", true)},
        ParseCase{"FileStartingWithDashAfterDoubleDash", {"--port", "COM7", "--", "-image.bin"},
                  Parsed("COM7", "-image.bin")},
        ParseCase{"NoArguments", {}, std::nullopt},
        ParseCase{"NoPort", {"file.bin"}, std::nullopt},
        ParseCase{"EmptyPortWithEquals", {"--port=", "file.bin"}, std::nullopt},
        ParseCase{"NoFile", {"--port", "COM7"}, std::nullopt},
        ParseCase{"PortOptionWithoutValue", {"file.bin", "--port"}, std::nullopt},
        ParseCase{"ShortPortOptionWithoutValue", {"file.bin", "-p"}, std::nullopt},
        ParseCase{"TwoFiles", {"--port", "COM7", "a.bin", "b.bin"}, std::nullopt},
        ParseCase{"TwoFilesOneAfterDoubleDash", {"--port", "COM7", "a.bin", "--", "b.bin"}, std::nullopt},
        ParseCase{"UnknownLongOption", {"--port", "COM7", "--force", "file.bin"}, std::nullopt},
        ParseCase{"UnknownShortOption", {"-x", "--port", "COM7", "file.bin"}, std::nullopt},
        ParseCase{"PortOptionAfterDoubleDashIsAFile", {"--", "--port", "COM7"}, std::nullopt}),
    unit::CaseName());

TEST(ResolvePortArgument, ComNamesAndNumbers) {
    struct Case {
        std::string port;
        std::optional<int> number;
    };
    const std::vector<Case> cases = {
        {"COM7", 7}, {"com12", 12}, {"7", 7}, {"COM0", std::nullopt}, {"ttyACM0", std::nullopt}, {"COM7x", std::nullopt},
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

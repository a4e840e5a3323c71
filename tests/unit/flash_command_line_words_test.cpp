// What the flasher's command line says back: a usage error is the mistake and one line
// pointing to --help, the help names values for what they are, and a port that does not open
// is named as the person typed it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/flash_arguments.h"
#include "cli/station/port_run.h"

namespace tolvane::cli {
namespace {

TEST(FlashHelp, NamesValuesForWhatTheyAreNotByTheLibrarysTypes) {
    for (const PortNaming naming : {PortNaming::DeviceNodes, PortNaming::ComNames}) {
        const std::string help = FlashUsage(naming);
        // CLI11's own placeholders, and the descriptions its validators add (":POSITIVE").
        for (const char* placeholder : {" TEXT", " INT", " UINT", " FLOAT", " NUMBER", " BOOLEAN", ":POSITIVE",
                                        ":NONNEGATIVE", ":NUMBER", "[Option"}) {
            EXPECT_EQ(help.find(placeholder), std::string::npos) << placeholder << " in\n" << help;
        }
        EXPECT_NE(help.find("  FILE  "), std::string::npos) << help;
        EXPECT_NE(help.find("--count N "), std::string::npos) << help;
    }
}

TEST(FlashArgumentsCount, TakesAWholeNumberAboveZeroOnly) {
    std::string error;
    const auto parsed = ParseFlashArguments({"--watch", "--count", "3", "fw.bin"}, error, PortNaming::DeviceNodes);
    ASSERT_TRUE(parsed) << error;
    EXPECT_EQ(parsed->count, 3u);
    for (const char* wrong : {"0", "-1", "x", "1.5", "00"}) {
        error.clear();
        EXPECT_FALSE(ParseFlashArguments({"--watch", "--count", wrong, "fw.bin"}, error, PortNaming::DeviceNodes))
            << wrong;
        EXPECT_NE(error.find("--count"), std::string::npos) << error;
    }
}

TEST(PortErrorNamedAsGiven, TheTypedNameLeadsWhenTheNodeIsAnother) {
    struct Case {
        const char* given;
        const char* error;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"COM99", "/dev/ttyACM34: No such file or directory", "COM99 (/dev/ttyACM34): No such file or directory"},
        {"COM45", "\\\\.\\COM45: The system cannot find the file specified.",
         "COM45 (\\\\.\\COM45): The system cannot find the file specified."},
        // Already named as typed: unchanged.
        {"/dev/ttyACM0", "/dev/ttyACM0: Permission denied", "/dev/ttyACM0: Permission denied"},
        {"", "/dev/ttyACM0: Permission denied", "/dev/ttyACM0: Permission denied"},
        {"COM7", "", ""},
        {"COM7", "the port is no serial line", "COM7: the port is no serial line"},
    };
    for (const Case& c : cases) EXPECT_EQ(NamedAsGiven(c.given, c.error), c.expected) << c.given;
}

}  // namespace
}  // namespace tolvane::cli

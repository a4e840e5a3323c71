// The dialog programs' one command-line parser, as each program uses it: the same options
// and the same errors, --bind (and the rule that --maker-port names a bound number) on Linux
// only, "/?" on Windows only.
#include "app/start_up.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvane {
namespace {

struct Platform {
    const char* name;
    const StartPlatform* start;
};
const Platform ON_LINUX = {"linux", &LINUX_DIALOG_START};
const Platform ON_WINDOWS = {"windows", &WINDOWS_DIALOG_START};

struct ParseCase {
    Platform platform;
    std::vector<std::string> args;
    const char* error;  // nullptr: parses
};

TEST(StartArguments, EachPlatformGivesTheSameErrorsForTheSameMistakes) {
    const std::vector<ParseCase> cases = {
        {ON_LINUX, {}, nullptr},
        {ON_WINDOWS, {}, nullptr},
        {ON_LINUX, {"--bind", "COM3=/dev/pts/1", "--maker-port", "COM3"}, nullptr},
        {ON_WINDOWS, {"--maker-port", "COM3"}, nullptr},
        {ON_LINUX, {"--maker-port", "COM3"}, "--maker-port COM3 names no number bound with --bind"},
        {ON_WINDOWS, {"--bind", "COM3=/dev/pts/1"}, "unknown argument '--bind'"},
        {ON_LINUX, {"/?"}, "unknown argument '/?'"},
        {ON_WINDOWS, {"/?"}, nullptr},
        {ON_LINUX, {"--bind", "COM3"}, "--bind wants COMn=PATH, not 'COM3'"},
        {ON_LINUX, {"--bind", "COM3="}, "--bind wants COMn=PATH, not 'COM3='"},
        {ON_LINUX, {"--bind"}, "--bind needs a value"},
        {ON_LINUX, {"--trust-key"}, "--trust-key needs a value"},
        {ON_WINDOWS, {"--trust-key"}, "--trust-key needs a value"},
        {ON_LINUX, {"--maker-port"}, "--maker-port needs a value"},
        {ON_WINDOWS, {"--maker-port"}, "--maker-port needs a value"},
        {ON_LINUX, {"--maker-port", "LPT1"}, "--maker-port wants a COM number (COMn), not 'LPT1'"},
        {ON_WINDOWS, {"--maker-port", "LPT1"}, "--maker-port wants a COM number (COMn), not 'LPT1'"},
        {ON_WINDOWS, {"--maker-port", "COM1", "--maker-port", "COM2"}, "--maker-port given twice"},
        {ON_LINUX, {"--bind", "COM1=/a", "--maker-port", "COM1", "--maker-port", "COM1"}, "--maker-port given twice"},
        {ON_LINUX, {"extra"}, "unknown argument 'extra'"},
        {ON_WINDOWS, {"extra"}, "unknown argument 'extra'"},
        // A value is taken as it stands, even one that looks like an option.
        {ON_WINDOWS, {"--trust-key", "--help"}, nullptr},
    };
    for (const ParseCase& c : cases) {
        std::string joined;
        for (const auto& arg : c.args) joined += arg + " ";
        SCOPED_TRACE(std::string(c.platform.name) + ": " + joined);
        std::string error;
        const auto parsed = ParseStartArguments(c.args, *c.platform.start, error);
        if (c.error == nullptr) {
            EXPECT_TRUE(parsed.has_value()) << error;
        } else {
            EXPECT_FALSE(parsed.has_value());
            EXPECT_EQ(error, c.error);
        }
    }
}

TEST(StartArguments, TakesEveryOptionsValue) {
    std::string error;
    const auto parsed = ParseStartArguments({"--trust-key", "a.pem", "--require-signature", "--bind", "COM9=/dev/pts/4",
                                             "--trust-key", "b.pem", "--maker-port", "com9", "--version"},
                                            LINUX_DIALOG_START, error);
    ASSERT_TRUE(parsed.has_value()) << error;
    EXPECT_EQ(parsed->trustKeys, (std::vector<std::string>{"a.pem", "b.pem"}));
    EXPECT_TRUE(parsed->requireSignature);
    EXPECT_EQ(parsed->bindings, (std::vector<std::pair<int, std::string>>{{9, "/dev/pts/4"}}));
    EXPECT_EQ(parsed->makerPort, 9);
    EXPECT_TRUE(parsed->version);
    EXPECT_FALSE(parsed->help);
    EXPECT_TRUE(ParseStartArguments({"/?"}, WINDOWS_DIALOG_START, error)->help);
    EXPECT_TRUE(AsksForHelp({"--maker-port", "x", "-h"}, WINDOWS_DIALOG_START));
    EXPECT_FALSE(AsksForHelp({"/?"}, LINUX_DIALOG_START));
    EXPECT_TRUE(AsksForVersion({"--bind", "--version"}));
}

TEST(StartArguments, TheUsageNamesWhatThatProgramTakesAndNothingElse) {
    const std::string linuxUsage = StartUsage(LINUX_DIALOG_START);
    const std::string windowsUsage = StartUsage(WINDOWS_DIALOG_START);
    for (const char* option : {"--trust-key FILE", "--require-signature", "--catalogue URL|FOLDER", "--maker-port COMn",
                               "--help", "--version"}) {
        EXPECT_NE(linuxUsage.find(option), std::string::npos) << option;
        EXPECT_NE(windowsUsage.find(option), std::string::npos) << option;
    }
    EXPECT_EQ(linuxUsage.rfind("usage: tolvane [--trust-key FILE]... [--require-signature] [--catalogue URL|FOLDER]\n"
                               "               [--bind COMn=PATH]... [--maker-port COMn]\n",
                               0),
              0u);
    EXPECT_EQ(windowsUsage.rfind("usage: tolvane [--trust-key FILE]... [--require-signature] [--catalogue URL|FOLDER]\n"
                                 "               [--maker-port COMn]\n",
                                 0),
              0u);
    EXPECT_EQ(windowsUsage.find("--bind"), std::string::npos);
    EXPECT_NE(linuxUsage.find("Toolkit options"), std::string::npos);
    EXPECT_NE(windowsUsage.find("dosdevices"), std::string::npos);
}

// With --maker-port the simulated device's port comes after the system's; without, the
// dialog lists the system's ports alone.
class TwoPorts : public PortSource {
public:
    PortScan ListPorts() override {
        PortScan scan;
        scan.ports.resize(2);
        scan.ports[0].node = "COM1";
        scan.ports[1].node = "COM2";
        return scan;
    }
};

TEST(StartPorts, AddsTheSimulatedPortOnlyWhenAsked) {
    TwoPorts system;
    StartArguments arguments;
    StartPorts plain(system, arguments);
    EXPECT_EQ(&plain.Ports(), &system);
    arguments.makerPort = 7;
    StartPorts simulated(system, arguments);
    const PortScan scan = simulated.Ports().ListPorts();
    ASSERT_EQ(scan.ports.size(), 3u);
    EXPECT_EQ(scan.ports[2].node, "COM7");
    EXPECT_EQ(scan.ports[2].friendlyName, SimulatedPortFriendlyName(7));
}

}  // namespace
}  // namespace tolvane

#include "cli/flash_arguments.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "serial/com_number.h"
#include "unit_support.h"

namespace tolvane::cli {
namespace {

// What a parse should give; every member has a default, so a case names only what it sets.
struct Expected {
    std::vector<std::string> ports = {};
    bool everyPort = false;
    std::string firmware = "";
    bool help = false;
    bool version = false;
    bool quiet = false;
    bool list = false;
    bool all = false;
    bool doctor = false;
    bool watch = false;
    uint32_t count = 0;
    std::vector<std::pair<int, std::string>> bindings = {};
    std::vector<std::string> serials = {};
    bool json = false;
    std::string logFile = "";
    std::string sha256 = "";
    std::string sysfsRoot = "/sys";
};

struct ParseCase {
    std::string name;
    std::vector<std::string> args;
    std::optional<Expected> expected;  // nothing: refused with a reason
    PortNaming naming = PortNaming::DeviceNodes;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseFlashArgumentsCases : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseFlashArgumentsCases, Result) {
    const ParseCase& c = GetParam();
    std::string error;
    const auto parsed = ParseFlashArguments(c.args, error, c.naming);
    if (!c.expected) {
        EXPECT_FALSE(parsed.has_value());
        EXPECT_FALSE(error.empty());
        return;
    }
    ASSERT_TRUE(parsed.has_value()) << error;
    EXPECT_EQ(parsed->ports, c.expected->ports);
    EXPECT_EQ(parsed->everyPort, c.expected->everyPort);
    EXPECT_EQ(parsed->firmware, c.expected->firmware);
    EXPECT_EQ(parsed->help, c.expected->help);
    EXPECT_EQ(parsed->version, c.expected->version);
    EXPECT_EQ(parsed->quiet, c.expected->quiet);
    EXPECT_EQ(parsed->list, c.expected->list);
    EXPECT_EQ(parsed->all, c.expected->all);
    EXPECT_EQ(parsed->doctor, c.expected->doctor);
    EXPECT_EQ(parsed->watch, c.expected->watch);
    EXPECT_EQ(parsed->count, c.expected->count);
    EXPECT_EQ(parsed->bindings, c.expected->bindings);
    EXPECT_EQ(parsed->serials, c.expected->serials);
    EXPECT_EQ(parsed->json, c.expected->json);
    EXPECT_EQ(parsed->logFile, c.expected->logFile);
    EXPECT_EQ(parsed->sha256, c.expected->sha256);
    EXPECT_EQ(parsed->sysfsRoot, c.expected->sysfsRoot);
}

constexpr std::nullopt_t kRefused = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseFlashArgumentsCases,
    ::testing::Values(
        ParseCase{"PortThenFile", {"--port", "COM7", "file.bin"}, Expected{.ports = {"COM7"}, .firmware = "file.bin"}},
        ParseCase{"FileThenPort", {"file.bin", "--port", "COM7"}, Expected{.ports = {"COM7"}, .firmware = "file.bin"}},
        ParseCase{"PortWithEquals", {"--port=7", "file.bin"}, Expected{.ports = {"7"}, .firmware = "file.bin"}},
        ParseCase{"ShortPortOption",
                  {"-p", "/dev/ttyACM0", "fw.pkg"},
                  Expected{.ports = {"/dev/ttyACM0"}, .firmware = "fw.pkg"}},
        // Each --port adds a port, in order; none is "last one wins".
        ParseCase{"SeveralPorts",
                  {"-p", "COM7", "fw.bin", "--port", "/dev/ttyACM1", "--port=COM9"},
                  Expected{.ports = {"COM7", "/dev/ttyACM1", "COM9"}, .firmware = "fw.bin"}},
        ParseCase{"EveryPort", {"--every-port", "fw.bin"}, Expected{.everyPort = true, .firmware = "fw.bin"}},
        ParseCase{"Watch", {"--watch", "fw.bin"}, Expected{.firmware = "fw.bin", .watch = true}},
        ParseCase{"WatchACount",
                  {"--watch", "--count", "3", "fw.bin"},
                  Expected{.firmware = "fw.bin", .watch = true, .count = 3}},
        ParseCase{"Bindings",
                  {"--bind", "COM65=/tmp/a", "--bind", "COM300=/tmp/b", "-p", "COM65", "fw.bin"},
                  Expected{.ports = {"COM65"}, .firmware = "fw.bin", .bindings = {{65, "/tmp/a"}, {300, "/tmp/b"}}}},
        ParseCase{"SerialsAndAPort",
                  {"--serial", "QN-1", "-p", "COM7", "--serial", "QN-2", "fw.bin"},
                  Expected{.ports = {"COM7"}, .firmware = "fw.bin", .serials = {"QN-1", "QN-2"}}},
        // The digest is compared in lower case, whatever case it was given in.
        ParseCase{
            "Record",
            {"--json", "--log", "units.jsonl", "--sha256", std::string(63, 'A') + "b", "fw.bin"},
            Expected{
                .firmware = "fw.bin", .json = true, .logFile = "units.jsonl", .sha256 = std::string(63, 'a') + "b"}},
        // Without a port the flasher takes the one maker port of the list.
        ParseCase{"NoPort", {"file.bin"}, Expected{.firmware = "file.bin"}},
        ParseCase{
            "Quiet", {"-q", "-p", "COM3", "fw.pkg"}, Expected{.ports = {"COM3"}, .firmware = "fw.pkg", .quiet = true}},
        ParseCase{"QuietLong",
                  {"--port", "COM3", "fw.pkg", "--quiet"},
                  Expected{.ports = {"COM3"}, .firmware = "fw.pkg", .quiet = true}},
        ParseCase{"HelpAlone", {"--help"}, Expected{.help = true}},
        ParseCase{"ShortHelpAlone", {"-h"}, Expected{.help = true}},
        ParseCase{"VersionAlone", {"--version"}, Expected{.version = true}},
        ParseCase{"VersionWinsOverAFile", {"--version", "file.bin"}, Expected{.version = true}},
        ParseCase{"FileStartingWithDashAfterDoubleDash",
                  {"--port", "COM7", "--", "-image.bin"},
                  Expected{.ports = {"COM7"}, .firmware = "-image.bin"}},
        ParseCase{"List", {"--list"}, Expected{.list = true}},
        ParseCase{"ListAll", {"-l", "-a"}, Expected{.list = true, .all = true}},
        ParseCase{"SysfsRoot",
                  {"--sysfs-root", "/tmp/sys", "file.bin"},
                  Expected{.firmware = "file.bin", .sysfsRoot = "/tmp/sys"}},
        ParseCase{"WindowsDevicePath",
                  {"--port", "\\\\.\\COM12", "C:\\fw\\image.bin"},
                  Expected{.ports = {"\\\\.\\COM12"}, .firmware = "C:\\fw\\image.bin"},
                  PortNaming::ComNames},
        // A path that starts with a slash is a file on every system, never an option.
        ParseCase{"SlashPathWithComNames",
                  {"--port", "COM7", "/fw/image.bin"},
                  Expected{.ports = {"COM7"}, .firmware = "/fw/image.bin"},
                  PortNaming::ComNames},
        ParseCase{"ListAllWithComNames", {"-l", "-a"}, Expected{.list = true, .all = true}, PortNaming::ComNames},
        ParseCase{"Doctor", {"doctor"}, Expected{.doctor = true}},
        ParseCase{"DoctorOption", {"--doctor"}, Expected{.doctor = true}, PortNaming::ComNames},
        ParseCase{
            "DoctorOnATree", {"doctor", "--sysfs-root", "/tmp/sys"}, Expected{.doctor = true, .sysfsRoot = "/tmp/sys"}},
        // The word after a file, or after "--", is a file's name.
        ParseCase{"FileNamedDoctorAfterDoubleDash", {"--", "doctor"}, Expected{.firmware = "doctor"}},
        // Refused with a reason.
        ParseCase{"EmptyPort", {"--port", "", "file.bin"}, kRefused},
        ParseCase{"EmptyPortWithEquals", {"--port=", "file.bin"}, kRefused},
        ParseCase{"NoFile", {"--port", "COM7"}, kRefused},
        ParseCase{"PortOptionWithoutValue", {"file.bin", "--port"}, kRefused},
        ParseCase{"ShortPortOptionWithoutValue", {"file.bin", "-p"}, kRefused},
        ParseCase{"SysfsRootWithoutValue", {"file.bin", "--sysfs-root"}, kRefused},
        // No sysfs where ports have COM names.
        ParseCase{"SysfsRootWithComNames", {"--sysfs-root", "/tmp/sys", "file.bin"}, kRefused, PortNaming::ComNames},
        ParseCase{"TwoFiles", {"--port", "COM7", "a.bin", "b.bin"}, kRefused},
        ParseCase{"TwoFilesOneAfterDoubleDash", {"--port", "COM7", "a.bin", "--", "b.bin"}, kRefused},
        ParseCase{"NoArguments", {}, kRefused},
        ParseCase{"UnknownLongOption", {"--port", "COM7", "--force", "file.bin"}, kRefused},
        ParseCase{"UnknownShortOption", {"-x", "--port", "COM7", "file.bin"}, kRefused},
        ParseCase{"PortOptionAfterDoubleDashIsAFile", {"--", "--port", "COM7"}, kRefused},
        ParseCase{"ListWithFile", {"--list", "file.bin"}, kRefused},
        ParseCase{"ListWithPort", {"--list", "--port", "COM7"}, kRefused},
        ParseCase{"AllWithoutList", {"--all", "file.bin"}, kRefused},
        ParseCase{"DoctorWithFile", {"doctor", "file.bin"}, kRefused},
        ParseCase{"FileThenDoctor", {"file.bin", "doctor"}, kRefused},
        ParseCase{"DoctorWithPort", {"--doctor", "--port", "COM7"}, kRefused},
        ParseCase{"DoctorWithList", {"doctor", "--list"}, kRefused},
        ParseCase{"EveryPortWithAPort", {"--every-port", "--port", "COM7", "fw.bin"}, kRefused},
        ParseCase{"EveryPortWithList", {"--list", "--every-port"}, kRefused},
        ParseCase{"EveryPortWithoutFile", {"--every-port"}, kRefused},
        ParseCase{"EmptyPortAmongOthers", {"--port", "COM7", "--port", "", "fw.bin"}, kRefused},
        ParseCase{"CountWithoutWatch", {"--count", "2", "fw.bin"}, kRefused},
        ParseCase{"CountZero", {"--watch", "--count", "0", "fw.bin"}, kRefused},
        ParseCase{"WatchWithAPort", {"--watch", "--port", "COM7", "fw.bin"}, kRefused},
        ParseCase{"WatchWithoutFile", {"--watch"}, kRefused},
        ParseCase{"BindWithoutPath", {"--bind", "COM65=", "fw.bin"}, kRefused},
        ParseCase{"BindNotACom", {"--bind", "tty=/tmp/a", "fw.bin"}, kRefused},
        ParseCase{"BindWithComNames", {"--bind", "COM65=/tmp/a", "fw.bin"}, kRefused, PortNaming::ComNames},
        ParseCase{"ShortDigest", {"--sha256", std::string(63, 'a'), "fw.bin"}, kRefused},
        ParseCase{"DigestNotHex", {"--sha256", std::string(63, 'a') + "g", "fw.bin"}, kRefused},
        ParseCase{"EmptySerial", {"--serial", "", "fw.bin"}, kRefused},
        ParseCase{"EmptyLog", {"--log", "", "fw.bin"}, kRefused},
        ParseCase{"SerialWithEveryPort", {"--serial", "QN-1", "--every-port", "fw.bin"}, kRefused},
        ParseCase{"SerialWithWatch", {"--serial", "QN-1", "--watch", "fw.bin"}, kRefused},
        ParseCase{"EmptySysfsRoot", {"--sysfs-root", "", "fw.bin"}, kRefused}),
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
        {"COM65535", 65535},
        {"COM0", std::nullopt},
        {"COM65536", std::nullopt},
        {"ttyACM0", std::nullopt},
        {"COM7x", std::nullopt},
    };
    for (const PortNaming naming : {PortNaming::DeviceNodes, PortNaming::ComNames}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.port);
            EXPECT_EQ(ResolvePortArgument(c.port, naming), c.number);
        }
    }
}

// Where ports have COM names, --port also takes the device path, and nothing else: no path
// is bound to a number of its own, since a COM number always opens \\.\COM<n>.
TEST(ResolvePortArgument, WindowsDevicePaths) {
    struct Case {
        std::string port;
        std::optional<int> number;
    };
    const std::vector<Case> cases = {
        {"\\\\.\\COM3", 3},
        {"\\\\.\\com12", 12},
        {"\\\\.\\COM256", 256},
        {"\\\\.\\COM0", std::nullopt},
        {"\\\\.\\COM", std::nullopt},
        {"\\\\.\\", std::nullopt},
        {"\\\\.\\7", std::nullopt},
        {"\\\\.\\1234", std::nullopt},
        {"\\\\.\\COM3\\", std::nullopt},
        {"\\\\?\\COM3", std::nullopt},
        {"\\\\.\\LPT1", std::nullopt},
        {"C:\\COM3", std::nullopt},
        {"/dev/ttyACM0", std::nullopt},
        {"/tmp/no-such-port", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        EXPECT_EQ(ResolvePortArgument(c.port, PortNaming::ComNames), c.number);
    }
    EXPECT_EQ(NodeForComNumber(COM_FIRST_AUTO_BINDING), std::nullopt) << "a path was bound to a number";
}

TEST(PortPathForNumber, WhatANumberOpens) {
    EXPECT_EQ(PortPathForNumber(3, PortNaming::ComNames), "\\\\.\\COM3");
    EXPECT_EQ(PortPathForNumber(12, PortNaming::ComNames), "\\\\.\\COM12");
    EXPECT_EQ(PortPathForNumber(0, PortNaming::ComNames), std::nullopt);
    EXPECT_EQ(PortPathForNumber(65, PortNaming::DeviceNodes), "/dev/ttyACM0");
    EXPECT_EQ(PortPathForNumber(0, PortNaming::DeviceNodes), std::nullopt);
}

TEST(ResolvePortArgument, RuleNodeKeepsItsNumberWhenAbsent) {
    // No ttyACM63 exists on a test machine; its number still follows the rule.
    EXPECT_EQ(ResolvePortArgument("/dev/ttyACM63", PortNaming::DeviceNodes), 65 + 63);
}

}  // namespace
}  // namespace tolvane::cli

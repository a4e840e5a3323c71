// What tolvane-flash doctor says, and its exit status, for sets of facts as Linux and Windows
// gather them.
#include "cli/doctor.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "unit_support.h"

namespace tolvane::cli {
namespace {

constexpr char kUsrRule[] = "/usr/lib/udev/rules.d/70-tolvane.rules";
constexpr char kEtcRule[] = "/etc/udev/rules.d/70-tolvane.rules";

DoctorPort LinuxMakerPort(PortOpen open, int acm = 0) {
    DoctorPort port;
    port.comNumber = 65 + acm;
    port.label = "Quarnel Debug Probe (ttyACM" + std::to_string(acm) + ") (COM" + std::to_string(65 + acm) + ")";
    port.node = "/dev/ttyACM" + std::to_string(acm);
    port.maker = true;
    port.nodeFacts = NodeFacts{true, 0660, "root", "dialout", false, false};
    port.accessAllowed = open == PortOpen::Opened;
    port.open = open;
    if (open == PortOpen::Denied) port.openError = "Permission denied";
    return port;
}

DoctorPort LinuxUart() {
    DoctorPort port;
    port.comNumber = 1;
    port.label = "Communications Port (ttyS0) (COM1)";
    port.node = "/dev/ttyS0";
    port.nodeFacts = NodeFacts{true, 0660, "root", "dialout", false, false};
    port.accessAllowed = false;
    return port;
}

// A user outside dialout, no rule, no ModemManager: each case changes what it is about.
DoctorFacts LinuxFacts(std::vector<DoctorPort> ports, const std::function<void(DoctorFacts&)>& change = {}) {
    DoctorFacts facts;
    facts.ports = std::move(ports);
    facts.user = "ana (uid 1000)";
    facts.groups = {"ana", "plugdev"};
    facts.ruleLookedIn = {"/etc/udev/rules.d", "/usr/lib/udev/rules.d", "/lib/udev/rules.d"};
    facts.modemManagerRunning = false;
    if (change) change(facts);
    return facts;
}

DoctorFacts WindowsFacts(PortOpen open, const std::string& error) {
    DoctorPort port;
    port.comNumber = 3;
    port.label = "Quarnel Debug Port (COM3)";
    port.node = "\\\\.\\COM3";
    port.maker = true;
    port.open = open;
    port.openError = error;
    DoctorFacts facts;
    facts.naming = PortNaming::ComNames;
    facts.ports = {port};
    return facts;
}

struct ReportCase {
    std::string name;
    DoctorFacts facts;
    int exitCode;
    std::vector<std::string> says;
    std::vector<std::string> neverSays;
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class DoctorReportCases : public ::testing::TestWithParam<ReportCase> {};

TEST_P(DoctorReportCases, SaysWhatToDo) {
    const ReportCase& c = GetParam();
    const DoctorReport report = BuildDoctorReport(c.facts);
    EXPECT_EQ(report.exitCode, c.exitCode) << report.text;
    for (const std::string& text : c.says)
        EXPECT_NE(report.text.find(text), std::string::npos) << text << "\n" << report.text;
    for (const std::string& text : c.neverSays) {
        EXPECT_EQ(report.text.find(text), std::string::npos) << text << "\n" << report.text;
    }
}

const std::string kInstall = "sudo apt install ./tolvane_*.deb";
const std::string kJoin = "sudo usermod -aG dialout $USER";
const std::string kStopMm = "sudo systemctl stop ModemManager";

std::vector<ReportCase> ReportCases() {
    const auto mmRunning = [](std::optional<bool> ignores, const std::string& rule) {
        DoctorPort port = LinuxMakerPort(PortOpen::Opened);
        port.modemManagerIgnores = ignores;
        return LinuxFacts({port}, [rule](DoctorFacts& f) {
            f.modemManagerRunning = true;
            f.ruleFound = rule;
        });
    };
    DoctorPort rootOnly = LinuxMakerPort(PortOpen::Denied);
    rootOnly.nodeFacts->group = "root";
    rootOnly.nodeFacts->permissions = 0600;
    DoctorPort notThisLogin = LinuxMakerPort(PortOpen::Denied);
    notThisLogin.nodeFacts->userListedInGroup = true;
    DoctorPort missing = LinuxMakerPort(PortOpen::Missing);
    missing.nodeFacts.reset();
    missing.accessAllowed.reset();
    missing.nodeError = missing.openError = "No such file or directory";
    DoctorPort nothingBehind = LinuxMakerPort(PortOpen::Missing);
    nothingBehind.openError = "No such device or address";
    DoctorPort plainFile = LinuxMakerPort(PortOpen::NotADevice);
    plainFile.nodeFacts->characterDevice = false;
    DoctorPort busy = LinuxMakerPort(PortOpen::Busy);
    busy.openError = "Device or resource busy";
    DoctorPort hostile = LinuxMakerPort(PortOpen::Opened);
    hostile.label = "Probe\x1b[2J\n(ttyACM0) (COM65)";

    return {
        {"NoMakerPort",
         LinuxFacts({LinuxUart()}),
         1,
         {"Quarnel ports: none found", "--list --all",
          "Communications Port (ttyS0) (COM1)  /dev/ttyS0  crw-rw---- root dialout"},
         {"Ready"}},
        {"NoPortAtAll", LinuxFacts({}), 1, {"none found", "Not ready"}, {"Other serial ports"}},
        {"MakerPortUsable",
         LinuxFacts({LinuxMakerPort(PortOpen::Opened), LinuxUart()}),
         0,
         {"Ready: Quarnel Debug Probe (ttyACM0) (COM65) opens", "/dev/ttyACM0  crw-rw---- root dialout"},
         {"->", "Not ready"}},
        {"DeniedWithoutRule",
         LinuxFacts({LinuxMakerPort(PortOpen::Denied)}),
         1,
         {"opens for reading and writing: no (Permission denied)", "this user may not read", kInstall, kJoin,
          "Not ready"},
         {"logged in at the machine"}},
        {"DeniedWithRule",
         LinuxFacts({LinuxMakerPort(PortOpen::Denied)}, [](DoctorFacts& f) { f.ruleFound = kUsrRule; }),
         1,
         {"logged in at the machine itself", kJoin},
         {kInstall}},
        {"DeniedRuleSwitchedOff",
         LinuxFacts({LinuxMakerPort(PortOpen::Denied)},
                    [](DoctorFacts& f) {
                        f.ruleFound = kEtcRule;
                        f.ruleMasked = true;
                    }),
         1,
         {std::string("sudo rm ") + kEtcRule, kJoin},
         {kInstall, "logged in at the machine"}},
        // Added to the group, but this login started before: joining again would not help.
        {"DeniedInGroupSinceThisLogin",
         LinuxFacts({notThisLogin}),
         1,
         {"log out and in again", "newgrp dialout"},
         {"usermod", kInstall}},
        // A node only root may open: joining its group would give nothing.
        {"DeniedNodeOfRootAlone", LinuxFacts({rootOnly}), 1, {kInstall}, {"usermod"}},
        {"NodeMissing",
         LinuxFacts({missing}),
         1,
         {"/dev/ttyACM0  No such file or directory", "Plug the device in again", "/dev/ttyACM0 is still missing"},
         {kInstall, "usermod", "Device Manager"}},
        // A node left from a device that went away.
        {"NodeWithoutDevice",
         LinuxFacts({nothingBehind}),
         1,
         {"no (No such device or address)", "No device answers behind /dev/ttyACM0"},
         {"still missing"}},
        {"NodeIsAPlainFile", LinuxFacts({plainFile}), 1, {"sudo rm /dev/ttyACM0", "-rw-rw----"}, {"usermod"}},
        {"HeldByAnotherProgram", LinuxFacts({busy}), 1, {"Another program has the port open"}, {"usermod"}},
        {"ModemManagerWithoutRule",
         mmRunning(false, ""),
         0,
         {"ModemManager: running", "not told to leave this port alone", kStopMm, kInstall, "Ready"},
         {}},
        {"ModemManagerRuleNotApplied", mmRunning(false, kUsrRule), 0, {"rule was not applied", kStopMm}, {kInstall}},
        {"ModemManagerUdevCannotSay", mmRunning(std::nullopt, kUsrRule), 0, {"udev cannot say", kStopMm}, {kInstall}},
        {"ModemManagerLeavesThePortAlone",
         mmRunning(true, kUsrRule),
         0,
         {"told to leave this port alone"},
         {kStopMm, "->"}},
        {"PropertyMissingWithoutModemManager",
         LinuxFacts({[] {
             DoctorPort port = LinuxMakerPort(PortOpen::Opened);
             port.modemManagerIgnores = false;
             return port;
         }()}),
         0,
         {"ModemManager: not running"},
         {kStopMm, "->"}},
        // The flasher without --port takes the first maker port, which here does not open.
        {"OnlySecondMakerPortOpens",
         LinuxFacts({LinuxMakerPort(PortOpen::Denied, 0), LinuxMakerPort(PortOpen::Opened, 1)}),
         0,
         {"Ready: Quarnel Debug Probe (ttyACM1) (COM66)",
          "takes Quarnel Debug Probe (ttyACM0) (COM65): give --port /dev/ttyACM1"},
         {}},
        {"HostileLabel", LinuxFacts({hostile}), 0, {"Probe?[2J?(ttyACM0)"}, {"\x1b"}},
        {"WindowsPortUsable",
         WindowsFacts(PortOpen::Opened, ""),
         0,
         {"Ready: Quarnel Debug Port (COM3)"},
         {"udev", "ModemManager", "User:", "->"}},
        {"WindowsPortHeld",
         WindowsFacts(PortOpen::Busy, "Access is denied."),
         1,
         {"opens for reading and writing: no (Access is denied.)", "Another program has the port open"},
         {"udev", "usermod", "ModemManager"}},
        {"WindowsPortGone",
         WindowsFacts(PortOpen::Missing, "The system cannot find the file specified."),
         1,
         {"Plug the device in again", "Device Manager"},
         {"udev", "dmesg"}},
    };
}

INSTANTIATE_TEST_SUITE_P(Facts, DoctorReportCases, ::testing::ValuesIn(ReportCases()), unit::CaseName());

ListedPort Listed(int comNumber, const std::string& label) {
    ListedPort port;
    port.comNumber = comNumber;
    port.label = label;
    port.node = "/dev/node" + std::to_string(comNumber);
    return port;
}

// The maker's ports come first, in the filtered list's order (the flasher's pick is its
// first), under the full list's label; the rest follow in the full list's order.
TEST(DoctorPortsOf, MakerPortsInTheFilteredOrderThenTheRest) {
    PortListing all;
    all.entries = {Listed(0, "<None>"), Listed(1, "Communications Port (ttyS0) (COM1)"),
                   Listed(65, "Quarnel Debug Probe (ttyACM0) (COM65)"),
                   Listed(66, "Quarnel Debug Probe (ttyACM1) (COM66)")};
    PortListing maker;
    // COM67 arrived between the two readings.
    maker.entries = {Listed(0, "<None>"), Listed(66, "Quarnel Debug Port (COM66)"),
                     Listed(65, "Quarnel Debug Port (COM65)"), Listed(67, "Quarnel Debug Port (COM67)")};

    const std::vector<DoctorPort> ports = DoctorPortsOf(all, maker);
    ASSERT_EQ(ports.size(), 4u);
    EXPECT_EQ(ports[0].comNumber, 66);
    EXPECT_EQ(ports[0].label, "Quarnel Debug Probe (ttyACM1) (COM66)");
    EXPECT_EQ(ports[1].comNumber, 65);
    EXPECT_EQ(ports[2].label, "Quarnel Debug Port (COM67)");
    EXPECT_EQ(ports[2].node, "/dev/node67");
    EXPECT_EQ(ports[3].comNumber, 1);
    EXPECT_TRUE(ports[0].maker && ports[1].maker && ports[2].maker);
    EXPECT_FALSE(ports[3].maker);
}

}  // namespace
}  // namespace tolvane::cli

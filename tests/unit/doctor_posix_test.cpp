// The Linux facts for tolvane-flash doctor, read from a sysfs-shaped tree, with a
// pseudo-terminal (or a file, or nothing) where the maker port's node would be, and /proc
// and the udev rule's places made up in a scratch directory.
#include "cli/posix/doctor_posix.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "discovery/linux/sysfs_port_list.h"
#include "pty_support.h"
#include "serial/com_number.h"
#include "serial/serial_port.h"
#include "tests/discovery/sysfs_fixture.h"

namespace tolvane::cli {
namespace {

constexpr int kMakerCom = 65;     // ttyACM0
constexpr int kAdapterCom = 129;  // ttyUSB0

// A Quarnel probe on ttyACM0 and a foreign adapter on ttyUSB0.
void BuildTree(discovery_test::SysfsFixture& tree) {
    tree.AddHostController("0000:00:14.0", 1, 4);
    discovery_test::UsbDeviceShape probe;
    probe.vendorId = 0x3a51;
    probe.productId = 0x0101;
    probe.manufacturer = "Quarnel Pty Ltd";
    probe.product = "Quarnel Debug Probe";
    probe.acmTtys = {0};
    tree.AddDevice("usb1", 2, probe);
    discovery_test::UsbDeviceShape adapter;
    adapter.vendorId = 0x0403;
    adapter.productId = 0x6001;
    adapter.manufacturer = "FTDI";
    adapter.product = "FT232R USB UART";
    adapter.usbSerialTtys = {0};
    tree.AddDevice("usb1", 3, adapter);
}

// The port's number opens `path` while it lives.
class NodeBinding {
public:
    NodeBinding(int comNumber, const std::string& path) : m_comNumber(comNumber) { BindComNumber(comNumber, path); }
    ~NodeBinding() { UnbindComNumber(m_comNumber); }
    NodeBinding(const NodeBinding&) = delete;
    NodeBinding& operator=(const NodeBinding&) = delete;

private:
    int m_comNumber;
};

void WriteText(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

struct Asked {
    std::string tty;
    std::string property;
};

// Reads the tree with the sysfs sources, as the flasher does, and gathers the facts.
DoctorFacts Gather(const discovery_test::SysfsFixture& tree, const PosixDoctorPlaces& places) {
    const auto sysfs = std::make_shared<const SysfsReader>(tree.Root());
    SysfsPortList ports(sysfs);
    return GatherPosixDoctorFacts(ports, places);
}

const DoctorPort* PortNumbered(const DoctorFacts& facts, int comNumber) {
    for (const DoctorPort& port : facts.ports) {
        if (port.comNumber == comNumber) return &port;
    }
    return nullptr;
}

enum class Node { PseudoTerminal, Missing, PlainFile };

struct NodeCase {
    std::string name;
    Node node;
    PortOpen open;
    bool statted;  // stat found something
};

void PrintTo(const NodeCase& c, std::ostream* os) { *os << c.name; }

class DoctorPosixNodes : public ::testing::TestWithParam<NodeCase> {};

TEST_P(DoctorPosixNodes, MakerPortIsExaminedAndOpenedOthersOnlyExamined) {
    const NodeCase& c = GetParam();
    discovery_test::SysfsFixture tree;
    BuildTree(tree);
    unit::ScratchDir dir;
    unit::PseudoTerminal pty;
    unit::PseudoTerminal adapterPty;
    ASSERT_TRUE(dir.Valid());
    ASSERT_TRUE(pty.Valid());
    ASSERT_TRUE(adapterPty.Valid());
    // Named like the real node, so udev is asked about "ttyACM0".
    const std::string node = dir.Path("ttyACM0");
    if (c.node == Node::PseudoTerminal) std::filesystem::create_symlink(pty.SlavePath(), node);
    if (c.node == Node::PlainFile) WriteText(node, "left behind by echo > /dev/ttyACM0\n");
    NodeBinding binding(kMakerCom, node);
    NodeBinding adapterBinding(kAdapterCom, adapterPty.SlavePath());

    std::vector<Asked> asked;
    PosixDoctorPlaces places;
    places.procRoot = dir.Path("proc");
    places.udevProperty = [&](const std::string& tty, const std::string& property) -> std::optional<std::string> {
        asked.push_back({tty, property});
        return "1";
    };
    const DoctorFacts facts = Gather(tree, places);

    ASSERT_EQ(facts.ports.size(), 2u);
    const DoctorPort* maker = PortNumbered(facts, kMakerCom);
    ASSERT_NE(maker, nullptr);
    EXPECT_TRUE(maker->maker);
    EXPECT_EQ(maker->node, node);
    EXPECT_EQ(maker->open, c.open) << maker->openError;
    EXPECT_EQ(maker->openError.empty(), c.open == PortOpen::Opened);
    EXPECT_EQ(maker->nodeFacts.has_value(), c.statted);
    EXPECT_EQ(maker->nodeError.empty(), c.statted);
    if (c.statted) {
        EXPECT_EQ(maker->nodeFacts->characterDevice, c.node == Node::PseudoTerminal);
        EXPECT_EQ(maker->accessAllowed, access(node.c_str(), R_OK | W_OK) == 0);
    }
    EXPECT_EQ(maker->modemManagerIgnores, true);
    ASSERT_EQ(asked.size(), 1u) << "udev is asked about the maker's port alone";
    EXPECT_EQ(asked[0].tty, "ttyACM0");
    EXPECT_EQ(asked[0].property, "ID_MM_DEVICE_IGNORE");

    const DoctorPort* adapter = PortNumbered(facts, kAdapterCom);
    ASSERT_NE(adapter, nullptr);
    EXPECT_FALSE(adapter->maker);
    EXPECT_EQ(adapter->node, adapterPty.SlavePath());
    EXPECT_TRUE(adapter->nodeFacts.has_value());
    EXPECT_TRUE(adapter->accessAllowed.has_value());
    EXPECT_EQ(adapter->open, PortOpen::NotTried) << "opening sets the modem lines of a board that is not ours";
    EXPECT_FALSE(adapter->modemManagerIgnores.has_value());

    EXPECT_EQ(BuildDoctorReport(facts).exitCode, c.open == PortOpen::Opened ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Nodes, DoctorPosixNodes,
                         ::testing::Values(NodeCase{"PseudoTerminal", Node::PseudoTerminal, PortOpen::Opened, true},
                                           NodeCase{"Missing", Node::Missing, PortOpen::Missing, false},
                                           NodeCase{"PlainFile", Node::PlainFile, PortOpen::NotADevice, true}),
                         unit::CaseName());

// The doctor opens the port as an update does: one another program holds (here an update of
// its own) is busy, with the reason the update would meet, not a port that opens.
TEST(DoctorPosix, PortHeldByAnotherProgramIsBusy) {
    discovery_test::SysfsFixture tree;
    BuildTree(tree);
    unit::PseudoTerminal pty;
    ASSERT_TRUE(pty.Valid());
    NodeBinding binding(kMakerCom, pty.SlavePath());
    SerialPort holder;
    ASSERT_TRUE(holder.OpenPath(pty.SlavePath())) << holder.LastError();

    const DoctorFacts facts = Gather(tree, PosixDoctorPlaces{});
    const DoctorPort* maker = PortNumbered(facts, kMakerCom);
    ASSERT_NE(maker, nullptr);
    EXPECT_EQ(maker->open, PortOpen::Busy);
    EXPECT_EQ(maker->openError, "busy: another program is using it");
    EXPECT_EQ(BuildDoctorReport(facts).exitCode, 1);

    holder.Close();
    const DoctorFacts freed = Gather(tree, PosixDoctorPlaces{});
    EXPECT_EQ(PortNumbered(freed, kMakerCom)->open, PortOpen::Opened) << PortNumbered(freed, kMakerCom)->openError;
}

// root opens anything; only another user meets the permissions.
TEST(DoctorPosix, NodeThisUserMayNotOpenIsDenied) {
    if (geteuid() == 0) GTEST_SKIP() << "root is never denied";
    discovery_test::SysfsFixture tree;
    BuildTree(tree);
    unit::PseudoTerminal pty;
    ASSERT_TRUE(pty.Valid());
    ASSERT_EQ(chmod(pty.SlavePath().c_str(), 0), 0);
    NodeBinding binding(kMakerCom, pty.SlavePath());

    const DoctorFacts facts = Gather(tree, PosixDoctorPlaces{});
    const DoctorPort* maker = PortNumbered(facts, kMakerCom);
    ASSERT_NE(maker, nullptr);
    EXPECT_EQ(maker->open, PortOpen::Denied);
    EXPECT_EQ(maker->accessAllowed, false);
    EXPECT_FALSE(maker->openError.empty());
}

// What is read from /proc, the rule's places and udev, beside the ports.
struct SystemCase {
    std::string name;
    std::map<std::string, std::string> proc;  // relative path -> content
    std::vector<std::string> ruleFiles;       // made in the scratch directory: "etc", "usr" or "etc->null"
    std::optional<std::string> udevAnswer;
    bool modemManager;
    std::string ruleFound;  // "etc", "usr" or ""
    bool masked;
    std::optional<bool> ignores;
};

void PrintTo(const SystemCase& c, std::ostream* os) { *os << c.name; }

class DoctorPosixSystem : public ::testing::TestWithParam<SystemCase> {};

TEST_P(DoctorPosixSystem, ReadsModemManagerRuleAndProperty) {
    const SystemCase& c = GetParam();
    discovery_test::SysfsFixture tree;
    BuildTree(tree);
    unit::ScratchDir dir;
    unit::PseudoTerminal pty;
    ASSERT_TRUE(dir.Valid());
    ASSERT_TRUE(pty.Valid());
    NodeBinding binding(kMakerCom, pty.SlavePath());
    for (const auto& [path, content] : c.proc) WriteText(dir.Path("proc/" + path), content);
    for (const std::string& rule : c.ruleFiles) {
        const std::string place = rule.substr(0, 3);
        const std::filesystem::path path = dir.Path(place + "/70-tolvane.rules");
        if (rule == "etc->null") {
            std::filesystem::create_directories(path.parent_path());
            std::filesystem::create_symlink("/dev/null", path);
        } else {
            WriteText(path, "# the rule\n");
        }
    }

    PosixDoctorPlaces places;
    places.procRoot = dir.Path("proc");
    places.ruleFiles = {dir.Path("etc/70-tolvane.rules"), dir.Path("usr/70-tolvane.rules")};
    places.udevProperty = [&](const std::string&, const std::string&) { return c.udevAnswer; };
    const DoctorFacts facts = Gather(tree, places);

    EXPECT_EQ(facts.modemManagerRunning, c.modemManager);
    EXPECT_EQ(facts.ruleFound, c.ruleFound.empty() ? "" : dir.Path(c.ruleFound + "/70-tolvane.rules"));
    EXPECT_EQ(facts.ruleMasked, c.masked);
    EXPECT_EQ(facts.ruleLookedIn, (std::vector<std::string>{dir.Path("etc"), dir.Path("usr")}));
    const DoctorPort* maker = PortNumbered(facts, kMakerCom);
    ASSERT_NE(maker, nullptr);
    EXPECT_EQ(maker->modemManagerIgnores, c.ignores);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DoctorPosixSystem,
    ::testing::Values(SystemCase{"NothingThere", {}, {}, std::nullopt, false, "", false, std::nullopt},
                      SystemCase{"ModemManagerAmongOthers",
                                 {{"1/comm", "systemd\n"}, {"812/comm", "ModemManager\n"}},
                                 {"usr"},
                                 "1",
                                 true,
                                 "usr",
                                 false,
                                 true},
                      // Only a process's directory counts, and only the whole name.
                      SystemCase{
                          "NamesThatAreNotModemManager",
                          {{"self/comm", "ModemManager\n"}, {"77/comm", "ModemManagerX\n"}, {"78/comm", "Modem\n"}},
                          {},
                          "",
                          false,
                          "",
                          false,
                          false},
                      // udev takes the file in /etc over the one the package installs.
                      SystemCase{"RuleInEtcAndUsr", {}, {"etc", "usr"}, "true", false, "etc", false, true},
                      SystemCase{"RuleSwitchedOffInEtc", {}, {"etc->null", "usr"}, "0", false, "etc", true, false}),
    unit::CaseName());

// udev knows the real /sys only: a tree elsewhere has tty names udev may give other answers for.
TEST(DoctorPosix, UdevIsAskedAboutTheRealSysfsOnly) {
    EXPECT_TRUE(SystemDoctorPlaces("/sys").udevProperty);
    EXPECT_TRUE(SystemDoctorPlaces("/sys/").udevProperty);
    EXPECT_FALSE(SystemDoctorPlaces("/tmp/sys").udevProperty);
    EXPECT_FALSE(SystemDoctorPlaces("/sys/../tmp").udevProperty);
}

}  // namespace
}  // namespace tolvane::cli

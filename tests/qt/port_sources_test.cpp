// Where the dialog's ports come from on Linux: the simulated device's sources behind the real
// port-list logic, udev's events as device-change notices, the window keeping its port list in
// step with the logic's, and the program's arguments.
#include <QCheckBox>
#include <QComboBox>
#include <QTest>

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/start_up.h"
#include "app/simulated_port_source.h"
#include "discovery/com_port_combo.h"
#include "discovery/display_safe.h"
#include "discovery/linux/sysfs_port_list.h"
#include "discovery/linux/udev_monitor.h"
#include "serial/com_number.h"
#include "serial/serial_port.h"
#include "tests/discovery/sysfs_fixture.h"
#include "tests/qt/qt_test_support.h"
#include "update/clock.h"

namespace tolvane {
namespace {

using testing::FakeSysfs;
using testing::ScriptedDialogView;
using testing::TempDir;

std::vector<std::string> Entries(const SortedListModel& list) {
    std::vector<std::string> entries;
    for (int i = 0; i < list.Count(); ++i) entries.push_back(list.Text(i));
    return entries;
}

std::vector<std::string> Entries(const QComboBox& combo) {
    std::vector<std::string> entries;
    for (int i = 0; i < combo.count(); ++i) entries.push_back(combo.itemText(i).toStdString());
    return entries;
}

TEST(SimulatedSources, ThePortListShowsTheSimulatedDeviceAsAQuarnelPort) {
    struct Case {
        bool filter;
        bool uart;  // a UART ttyS3 (COM4) present as well
        std::vector<std::string> entries;
        int selected;
    };
    const std::vector<Case> cases = {
        {true, false, {"<None>", "Quarnel Debug Port (COM300)"}, 1},
        {true, true, {"<None>", "Quarnel Debug Port (COM300)"}, 1},
        {false, false, {"<None>", "Simulated Quarnel device (COM300)"}, 0},
        {false, true, {"<None>", "Communications Port (ttyS3) (COM4)", "Simulated Quarnel device (COM300)"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "filter " << c.filter << ", uart " << c.uart);
        TempDir dir;
        FakeSysfs sysfs(dir.Path());
        if (c.uart) sysfs.AddUart(3);
        SysfsPortList systemPorts(sysfs.Root());
        SimulatedPortSource ports(systemPorts, 300);
        SortedListModel list;
        int notices = 0;
        CComPortCombo combo(list, ports, [&] { ++notices; });
        combo.m_filterMaker = c.filter ? 1 : 0;
        ASSERT_TRUE(combo.Refresh(-1));
        EXPECT_EQ(Entries(list), c.entries);
        EXPECT_EQ(list.GetCurSel(), c.selected);
        EXPECT_GT(notices, 0);
        const int simulated = list.FindString(c.filter ? "Quarnel Debug Port" : "Simulated Quarnel");
        ASSERT_GE(simulated, 1);
        EXPECT_EQ(list.GetItemData(simulated), 300u) << "a serial-driver port: no service mark";
        // A second rebuild lists the same: the sources start afresh each time.
        ASSERT_TRUE(combo.Refresh(-1));
        EXPECT_EQ(Entries(list), c.entries);
    }
}

TEST(SimulatedSources, TheSystemsOwnPortsAndDevicesStayListedAroundIt) {
    SysfsPortList systemPorts;
    SimulatedPortSource ports(systemPorts, 300);
    SortedListModel plainList;
    CComPortCombo plain(plainList, systemPorts, [] {});
    plain.m_filterMaker = 0;
    plain.Refresh(-1);
    SortedListModel list;
    CComPortCombo combo(list, ports, [] {});
    combo.m_filterMaker = 0;
    combo.Refresh(-1);
    std::vector<std::string> expected = Entries(plainList);
    expected.push_back("Simulated Quarnel device (COM300)");
    std::vector<std::string> listed = Entries(list);
    std::sort(expected.begin(), expected.end());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, expected);

    combo.m_filterMaker = 1;
    combo.Refresh(-1);
    EXPECT_GE(list.FindString("Quarnel Debug Port (COM300)"), 1);
}

TEST(SimulatedSources, TheSimulatedPortIsOnAQuarnelProbe) {
    TempDir dir;
    FakeSysfs sysfs(dir.Path());
    SysfsPortList systemPorts(sysfs.Root());
    SimulatedPortSource ports(systemPorts, 256);
    const PortScan scan = ports.ListPorts();
    EXPECT_TRUE(scan.complete);
    ASSERT_EQ(scan.ports.size(), 1u);
    const SystemPort& port = scan.ports[0];
    EXPECT_EQ(port.comNumber, 256);
    EXPECT_EQ(port.friendlyName, "Simulated Quarnel device (COM256)");
    EXPECT_EQ(EntryDataOf(port), 256u) << "served as a standard serial port";
    ASSERT_TRUE(port.usb);
    EXPECT_EQ(port.usb->manufacturer, "Quarnel Pty Ltd");
    EXPECT_EQ(port.usb->product, "Quarnel Debug Probe");
    EXPECT_EQ(port.usb->vendorId, 0x1209);
    EXPECT_EQ(port.usb->productId, 0x0001);
    EXPECT_TRUE(IsMakerPort(port));
}

// A device whose product and serial number carry every kind of control code: the window's list
// shows them written out, filter on and off.
TEST(DeviceText, TheWindowsListShowsNoControlCode) {
    discovery_test::SysfsFixture tree;
    tree.AddHostController("0000:00:14.0", 1, 2);
    discovery_test::UsbDeviceShape probe;
    probe.vendorId = 0x3a51;
    probe.productId = 0x0101;
    probe.manufacturer = "Quarnel Pty Ltd";
    probe.product =
        "Probe\x1b]0;owned\x07\xc2\x9b"
        "31m\x7f\nUpgrade Successful";
    probe.serial = "QN\x1b[2J\nUpgrade Successful";
    probe.acmTtys = {0};
    tree.AddDevice("usb1", 1, probe);
    SysfsPortList ports(tree.Root());
    SerialPort port;
    SteadyClock clock;
    ScriptedDialogView view(port, ports, clock);
    view.Start();
    auto& combo = *qobject_cast<QComboBox*>(view.Control(IDC_PORT));
    auto& filter = *qobject_cast<QCheckBox*>(view.Control(IDC_FILTER));
    EXPECT_EQ(Entries(combo), (std::vector<std::string>{"<None>", "Quarnel Debug Port (COM65)"}));
    filter.click();
    ASSERT_FALSE(filter.isChecked());
    const std::vector<std::string> entries = Entries(combo);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1], "Probe\\x1b]0;owned\\x07\\u009b31m\\x7f\\x0aUpgrade Successful (ttyACM0) (COM65)");
    for (const std::string& entry : entries) EXPECT_TRUE(IsDisplaySafe(entry)) << entry;
}

TEST(UdevNotices, TtyEventsBecomePortNotices) {
    ASSERT_TRUE(BindComNumber(300, "/dev/pts/77"));
    struct Case {
        const char* action;
        const char* node;
        uint32_t event;  // 0: no notice
        const char* port;
    };
    const std::vector<Case> cases = {
        {"add", "/dev/ttyACM0", NOTICE_DEVICE_ARRIVAL, "COM65"},
        {"remove", "/dev/ttyACM0", NOTICE_DEVICE_REMOVE_COMPLETE, "COM65"},
        {"add", "/dev/ttyUSB2", NOTICE_DEVICE_ARRIVAL, "COM131"},
        {"remove", "/dev/ttyS0", NOTICE_DEVICE_REMOVE_COMPLETE, "COM1"},
        {"add", "ttyACM63", NOTICE_DEVICE_ARRIVAL, "COM128"},     // a name, when udev gives no node
        {"add", "/dev/pts/77", NOTICE_DEVICE_ARRIVAL, "COM300"},  // a bound node
        {"change", "/dev/ttyACM0", 0, ""},
        {"bind", "/dev/ttyACM0", 0, ""},
        {"unbind", "/dev/ttyACM0", 0, ""},
        {"move", "/dev/ttyUSB0", 0, ""},
        {"", "/dev/ttyUSB0", 0, ""},
        {"add", "/dev/tty1", 0, ""},
        {"add", "/dev/console", 0, ""},
        {"add", "/dev/ttyAMA0", 0, ""},
        {"remove", "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.action << " " << c.node);
        const auto notice = PortNoticeForTtyEvent(c.action, c.node);
        if (c.event == 0) {
            EXPECT_FALSE(notice.has_value());
            continue;
        }
        ASSERT_TRUE(notice.has_value());
        EXPECT_EQ(notice->eventType, c.event);
        EXPECT_TRUE(notice->hasData);
        EXPECT_EQ(notice->deviceType, NOTICE_DEVICE_TYPE_PORT);
        EXPECT_EQ(notice->portName, c.port);
    }
    UnbindComNumber(300);
}

TEST(UdevNotices, TheMonitorNeverBlocks) {
    UdevPortMonitor monitor;
    if (monitor.IsValid()) {
        EXPECT_GE(monitor.Fd(), 0);
    } else {
        EXPECT_EQ(monitor.Fd(), -1);
    }
    // Nothing waits (or there is no monitor): Receive returns at once either way.
    for (int i = 0; i < 3; ++i) {
        // A tty event on a machine running udev could arrive here; only its shape is checked.
        if (const auto notice = monitor.Receive()) {
            EXPECT_EQ(notice->deviceType, NOTICE_DEVICE_TYPE_PORT);
        }
    }
}

// A window over a fake sysfs tree whose port notices come through a pipe, as udev's would.
class PortChanges : public ::testing::Test {
protected:
    PortChanges() : m_sysfs(m_dir.Path()), m_ports(m_sysfs.Root()), m_view(m_port, m_ports, m_clock) {
        if (pipe(m_pipe) != 0) throw std::runtime_error("pipe");
        m_view.WatchPortEvents(m_pipe[0], [this]() -> std::optional<DeviceChangeNotice> {
            char byte = 0;
            if (m_pending.empty() || read(m_pipe[0], &byte, 1) != 1) return std::nullopt;
            const DeviceChangeNotice notice = m_pending.front();
            m_pending.pop_front();
            return notice;
        });
        m_view.Start();
        m_view.show();
    }
    ~PortChanges() override {
        m_view.close();
        close(m_pipe[0]);
        close(m_pipe[1]);
    }

    void Announce(const char* action, const char* node) {
        const auto notice = PortNoticeForTtyEvent(action, node);
        ASSERT_TRUE(notice.has_value());
        m_pending.push_back(*notice);
        ASSERT_EQ(write(m_pipe[1], "x", 1), 1);
    }

    QComboBox& Combo() { return *qobject_cast<QComboBox*>(m_view.Control(IDC_PORT)); }

    // The combo box shows the logic's list exactly, with the same selection.
    void ExpectComboMirrorsTheList() {
        EXPECT_EQ(Entries(Combo()), Entries(m_view.Logic().PortList()));
        EXPECT_EQ(Combo().currentIndex(), m_view.Logic().PortList().GetCurSel());
    }

    TempDir m_dir;
    FakeSysfs m_sysfs;
    SysfsPortList m_ports;
    SerialPort m_port;
    SteadyClock m_clock;
    ScriptedDialogView m_view;
    int m_pipe[2] = {-1, -1};
    std::deque<DeviceChangeNotice> m_pending;
};

TEST_F(PortChanges, ArrivalsAndRemovalsRebuildTheComboBox) {
    // Every port, not only the maker's.
    QTest::mouseClick(m_view.Control(IDC_FILTER), Qt::LeftButton);
    ASSERT_FALSE(qobject_cast<QCheckBox*>(m_view.Control(IDC_FILTER))->isChecked());
    ExpectComboMirrorsTheList();
    EXPECT_EQ(Entries(Combo()), std::vector<std::string>{"<None>"});

    m_sysfs.AddUart(3);
    m_sysfs.AddUart(1);
    Announce("add", "/dev/ttyS3");
    ASSERT_TRUE(QTest::qWaitFor([&] { return Combo().count() == 3; }, 10000));
    EXPECT_EQ(Entries(Combo()), (std::vector<std::string>{"<None>", "Communications Port (ttyS1) (COM2)",
                                                          "Communications Port (ttyS3) (COM4)"}));
    ExpectComboMirrorsTheList();

    // The user picks COM4 in the combo box.
    Combo().setFocus();
    QTest::keyClick(&Combo(), Qt::Key_End);
    EXPECT_EQ(m_view.Logic().PortList().GetCurSel(), 2);
    EXPECT_EQ(Combo().currentIndex(), 2);
    EXPECT_TRUE(m_view.Control(IDC_BROWSE)->isEnabled());

    // COM2 goes; COM4 stays selected.
    m_sysfs.RemoveUart(1);
    Announce("remove", "/dev/ttyS1");
    ASSERT_TRUE(QTest::qWaitFor([&] { return Combo().count() == 2; }, 10000));
    EXPECT_EQ(Entries(Combo()), (std::vector<std::string>{"<None>", "Communications Port (ttyS3) (COM4)"}));
    EXPECT_EQ(Combo().currentText(), "Communications Port (ttyS3) (COM4)");
    ExpectComboMirrorsTheList();

    // The selected port goes: back to "<None>", and Browse with it.
    m_sysfs.RemoveUart(3);
    Announce("remove", "/dev/ttyS3");
    ASSERT_TRUE(QTest::qWaitFor([&] { return Combo().count() == 1; }, 10000));
    ExpectComboMirrorsTheList();
    EXPECT_EQ(Combo().currentIndex(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !m_view.Control(IDC_BROWSE)->isEnabled(); }, 10000));
}

TEST_F(PortChanges, RebuildingTheListDoesNotCountAsTheUsersChoice) {
    QTest::mouseClick(m_view.Control(IDC_FILTER), Qt::LeftButton);
    int userChoices = 0;
    QObject::connect(&Combo(), &QComboBox::activated, [&] { ++userChoices; });
    int indexChanges = 0;
    QObject::connect(&Combo(), &QComboBox::currentIndexChanged, [&] { ++indexChanges; });
    m_sysfs.AddUart(2);
    Announce("add", "/dev/ttyS2");
    ASSERT_TRUE(QTest::qWaitFor([&] { return Combo().count() == 2; }, 10000));
    EXPECT_EQ(userChoices, 0);
    EXPECT_EQ(indexChanges, 0) << "signals are blocked while the combo box is synced";
}

TEST(GuiArguments, ParsesBindingsAndTheMakerPort) {
    std::string error;
    const auto parsed = ParseStartArguments(
        {"--bind", "COM256=/dev/pts/3", "--bind", "7=/tmp/link", "--maker-port", "com256"}, LINUX_DIALOG_START, error);
    ASSERT_TRUE(parsed.has_value()) << error;
    EXPECT_FALSE(parsed->help);
    EXPECT_EQ(parsed->bindings, (std::vector<std::pair<int, std::string>>{{256, "/dev/pts/3"}, {7, "/tmp/link"}}));
    EXPECT_EQ(parsed->makerPort, 256);

    const auto none = ParseStartArguments({}, LINUX_DIALOG_START, error);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->bindings.empty());
    EXPECT_FALSE(none->makerPort.has_value());
    EXPECT_TRUE(none->catalogue.empty()) << "no catalogue unless one is named";

    const auto catalogue =
        ParseStartArguments({"--catalogue", "https://updates.example.com/probe/"}, LINUX_DIALOG_START, error);
    ASSERT_TRUE(catalogue.has_value()) << error;
    EXPECT_EQ(catalogue->catalogue, "https://updates.example.com/probe/");
}

TEST(GuiArguments, RejectsWhatItCannotUse) {
    const std::vector<std::vector<std::string>> cases = {
        {"--bind"},
        {"--bind", "COM256"},
        {"--bind", "COM256="},
        {"--bind", "=/dev/pts/3"},
        {"--bind", "COM0=/dev/pts/3"},
        {"--bind", "COM65536=/dev/pts/3"},
        {"--bind", "PORT1=/dev/pts/3"},
        {"--maker-port"},
        {"--maker-port", "COM256"},  // not bound
        {"--bind", "COM256=/dev/pts/3", "--maker-port", "COM257"},
        {"--bind", "COM256=/dev/pts/3", "--maker-port", "COM256", "--maker-port", "COM256"},
        {"--maker-port", "x", "--bind", "COM1=/a"},
        {"--frobnicate"},
        {"extra"},
        {"--catalogue"},
        {"--catalogue", ""},
    };
    for (const auto& args : cases) {
        std::string joined;
        for (const auto& arg : args) joined += arg + " ";
        SCOPED_TRACE(joined);
        std::string error;
        EXPECT_FALSE(ParseStartArguments(args, LINUX_DIALOG_START, error).has_value());
        EXPECT_FALSE(error.empty());
    }
    std::string error;
    EXPECT_TRUE(ParseStartArguments({"-platform", "offscreen", "--bind", "COM9=/x"}, LINUX_DIALOG_START, error, true)
                    .has_value())
        << "the toolkit's options pass on a first look";
    EXPECT_FALSE(ParseStartArguments({"--bind", "COM9"}, LINUX_DIALOG_START, error, true).has_value());
    EXPECT_TRUE(AsksForHelp({"--bind", "COM1=/x", "--help"}, LINUX_DIALOG_START));
    EXPECT_TRUE(AsksForHelp({"-h"}, LINUX_DIALOG_START));
    EXPECT_FALSE(AsksForHelp({"--bind", "COM1=/x"}, LINUX_DIALOG_START));
    EXPECT_NE(StartUsage(LINUX_DIALOG_START).find("--maker-port COMn"), std::string::npos);
}

}  // namespace
}  // namespace tolvane

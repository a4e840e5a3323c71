// Whole scenes through the discovery logic: sysfs-shaped trees read by the Linux port list, the
// ports it gives with their USB devices, and the port list Refresh builds with the maker filter
// on and off.
#include <gtest/gtest.h>

#include <functional>

#include "discovery/com_port_combo.h"
#include "discovery/linux/sysfs_port_list.h"
#include "tests/discovery/source_readers.h"
#include "tests/discovery/sysfs_fixture.h"

namespace tolvane::discovery_test {
namespace {

// These ids alone do not carry a port through the maker filter: SilentProbe has both, and its port
// is still missing from the filtered lists below.
constexpr uint16_t kMakerVendor = 0x3a51;
constexpr uint16_t kMakerProduct = 0x0101;
// The flag shares the item data with the port number, so COM65 on cdc_acm is expected as 65 |
// kMark, while the UART on the "Serial" service is expected as a bare 1.
constexpr uint32_t kMark = PORT_NOT_SERIAL_SERVICE;

// Makes one USB device with a tty for each number given: {1, 2} is a single probe that owns
// ttyACM1 and ttyACM2, not two probes.
UsbDeviceShape MakerProbe(std::vector<int> acmTtys) {
    UsbDeviceShape shape;
    shape.vendorId = kMakerVendor;
    shape.productId = kMakerProduct;
    shape.manufacturer = "Quarnel Pty Ltd";
    shape.product = "Quarnel Debug Probe";
    // The first tty number tells the probes apart, so {1, 2} gives "QDP0001"; an empty list gives
    // the same "QDP0000" as {0}. This has to read acmTtys before the move in the next line empties
    // it.
    shape.serial = "QDP000" + std::to_string(acmTtys.empty() ? 0 : acmTtys.front());
    shape.acmTtys = std::move(acmTtys);
    return shape;
}

// The number goes into usbSerialTtys, not acmTtys, so the port appears as ttyUSB0 and is expected
// as COM129 rather than COM65.
UsbDeviceShape FtdiAdapter(int ttyUsb) {
    UsbDeviceShape shape;
    shape.vendorId = 0x0403;
    shape.productId = 0x6001;
    shape.manufacturer = "FTDI";
    shape.product = "FT232R USB UART";
    shape.serial = "A10KZ3PQ";
    shape.usbSerialTtys = {ttyUsb};
    return shape;
}

// A maker device whose strings the kernel could not read: the descriptor names them, the
// attributes are missing.
UsbDeviceShape SilentProbe(int acm) {
    UsbDeviceShape shape;
    shape.vendorId = kMakerVendor;
    shape.productId = kMakerProduct;
    // With no texts to read, the expected names fall back to "USB Serial Device" in the port list
    // and "USB Composite Device" in the USB record.
    shape.indexesWithoutText = true;
    shape.acmTtys = {acm};
    return shape;
}

// A device without a tty. It must show up among the USB records, with no COM number in its name,
// and add nothing to a port list.
UsbDeviceShape Keyboard() {
    UsbDeviceShape shape;
    shape.vendorId = 0x046d;
    shape.productId = 0xc31c;
    shape.manufacturer = "Logitech";
    shape.product = "USB Keyboard";
    shape.speed = "1.5";
    return shape;
}

// Filtered rows take their text from MakerPortLabel, so the scenes fix which ports appear and
// leave the wording to that function. The unfiltered rows are spelled out in full.
std::string MakerLabel(int com) { return MakerPortLabel(com); }

// ---------------------------------------------------------------------------------------------
// The port list for small scenes, filter on and off.

struct Scene {
    std::string name;
    // Runs once on an empty fixture, before a source or the combo exists.
    std::function<void(SysfsFixture&)> build;
    // Rows in list order, starting with <None>. The comparison is exact, so a surplus, missing or
    // misplaced row fails the scene.
    std::vector<ListRow> makerList;  // filter on, Refresh(-1)
    std::vector<ListRow> fullList;   // filter off, Refresh(0)
};

// Lets gtest print a failing parameter by its name; without an operator it would fall back to
// dumping the object's bytes.
std::ostream& operator<<(std::ostream& out, const Scene& scene) { return out << scene.name; }

// Holds no state of its own: the test body builds a new tree for each scene, so scenes cannot
// affect one another.
class PortListScene : public ::testing::TestWithParam<Scene> {};

// The row that opens both lists of every scene. Its item data is 0, the value passed to Refresh
// for the unfiltered list.
const ListRow kNone{"<None>", 0};

// Each scene twice through one list, so a second look reads the tree as the first did.
TEST_P(PortListScene, ListsTheExpectedPorts) {
    const Scene& scene = GetParam();
    SysfsFixture tree;
    scene.build(tree);
    const auto sysfs = std::make_shared<const SysfsReader>(tree.Root());
    SysfsPortList ports(sysfs);
    for (const int look : {1, 2}) {
        SCOPED_TRACE("look " + std::to_string(look));
        SortedListModel list;
        int notices = 0;
        CComPortCombo combo(list, ports, [&] { ++notices; });

        ASSERT_TRUE(combo.Refresh(-1));
        EXPECT_EQ(Rows(list), scene.makerList);
        EXPECT_EQ(list.GetCurSel(), scene.makerList.size() > 1 ? 1 : 0) << "the first maker port, else <None>";
        EXPECT_GE(notices, 1);
        EXPECT_FALSE(sysfs->Walking()) << "a look leaves no walk open";

        combo.m_filterMaker = 0;
        ASSERT_TRUE(combo.Refresh(0));
        EXPECT_EQ(Rows(list), scene.fullList);
        EXPECT_EQ(list.GetCurSel(), 0);
    }
}

// One list sees the tree as it is at each rebuild: what arrives or leaves between two rebuilds
// shows in the second.
TEST(SharedReaderScene, EachRebuildSeesTheTreeAsItIsThen) {
    SysfsFixture tree;
    tree.AddHostController("0000:00:14.0", 1, 4);
    tree.AddDevice("usb1", 1, MakerProbe({0}));
    const auto sysfs = std::make_shared<const SysfsReader>(tree.Root());
    SysfsPortList ports(sysfs);
    SortedListModel list;
    CComPortCombo combo(list, ports, [] {});
    ASSERT_TRUE(combo.Refresh(-1));
    EXPECT_EQ(Rows(list), (std::vector<ListRow>{kNone, {MakerLabel(65), 65 | kMark}}));

    tree.AddDevice("usb1", 2, MakerProbe({1}));
    tree.AddUart(0, 4);
    ASSERT_TRUE(combo.Refresh(-1));
    EXPECT_EQ(Rows(list), (std::vector<ListRow>{kNone, {MakerLabel(65), 65 | kMark}, {MakerLabel(66), 66 | kMark}}));
    combo.m_filterMaker = 0;
    ASSERT_TRUE(combo.Refresh(-1));
    EXPECT_EQ(list.Count(), 4) << "two probe ports and the UART";
    EXPECT_FALSE(sysfs->Walking());
}

std::vector<Scene> Scenes() {
    return {
        Scene{"OneMakerPort",
              [](SysfsFixture& t) {
                  t.AddHostController("0000:00:14.0", 1, 4);
                  t.AddDevice("usb1", 2, MakerProbe({0}));
              },
              {kNone, {MakerLabel(65), 65 | kMark}},
              {kNone, {"Quarnel Debug Probe (ttyACM0) (COM65)", 65 | kMark}}},
        Scene{"TwoMakerDevices",
              [](SysfsFixture& t) {
                  t.AddHostController("0000:00:14.0", 1, 4);
                  t.AddDevice("usb1", 1, MakerProbe({0}));
                  t.AddDevice("usb1", 3, MakerProbe({1}));
              },
              {kNone, {MakerLabel(65), 65 | kMark}, {MakerLabel(66), 66 | kMark}},
              {kNone,
               {"Quarnel Debug Probe (ttyACM0) (COM65)", 65 | kMark},
               {"Quarnel Debug Probe (ttyACM1) (COM66)", 66 | kMark}}},
        Scene{"MakerDeviceWithTwoPorts",
              [](SysfsFixture& t) {
                  t.AddHostController("0000:00:14.0", 1, 4);
                  t.AddDevice("usb1", 4, MakerProbe({0, 1}));
              },
              {kNone, {MakerLabel(65), 65 | kMark}, {MakerLabel(66), 66 | kMark}},
              {kNone,
               {"Quarnel Debug Probe (ttyACM0) (COM65)", 65 | kMark},
               {"Quarnel Debug Probe (ttyACM1) (COM66)", 66 | kMark}}},
        Scene{"ForeignUsbSerialAdapter",
              [](SysfsFixture& t) {
                  t.AddHostController("0000:00:14.0", 1, 4);
                  t.AddDevice("usb1", 1, FtdiAdapter(0));
              },
              {kNone},
              {kNone, {"FT232R USB UART (ttyUSB0) (COM129)", 129 | kMark}}},
        Scene{"UartAndPlaceholderUart",
              [](SysfsFixture& t) {
                  t.AddUart(0, 4);
                  t.AddPlaceholderUart(1);
                  t.AddVirtualTty("tty0");
                  t.AddVirtualTty("ptmx");
              },
              {kNone},
              {kNone, {"Communications Port (ttyS0) (COM1)", 1}}},
        Scene{"MakerDeviceBehindExternalHub",
              [](SysfsFixture& t) {
                  t.AddHostController("0000:00:14.0", 1, 4);
                  const std::string hub = t.AddHub("usb1", 2, 4);
                  t.AddDevice(hub, 3, MakerProbe({0}));
              },
              {kNone, {MakerLabel(65), 65 | kMark}},
              {kNone, {"Quarnel Debug Probe (ttyACM0) (COM65)", 65 | kMark}}},
        Scene{"MakerDeviceOnSecondRootHubOfController",
              [](SysfsFixture& t) {
                  t.AddHostController("0000:00:14.0", 1, 4);
                  t.AddHostController("0000:00:14.0", 2, 2);
                  UsbDeviceShape fast = MakerProbe({0});
                  fast.speed = "5000";
                  t.AddDevice("usb2", 1, fast);
              },
              {kNone, {MakerLabel(65), 65 | kMark}},
              {kNone, {"Quarnel Debug Probe (ttyACM0) (COM65)", 65 | kMark}}},
        Scene{"MakerDeviceBehindDeepBridges",  // a sysfs path too long for a driver key
              [](SysfsFixture& t) {
                  std::string bridges;
                  for (int i = 1; i <= 20; ++i) bridges += "0000:" + std::to_string(10 + i) + ":00.0/";
                  t.AddHostController(bridges + "0000:40:00.0", 3, 2);
                  const std::string hub = t.AddHub("usb3", 1, 4);
                  t.AddDevice(t.AddHub(hub, 4, 4), 4, MakerProbe({0}));
              },
              {kNone, {MakerLabel(65), 65 | kMark}},
              {kNone, {"Quarnel Debug Probe (ttyACM0) (COM65)", 65 | kMark}}},
        Scene{"DeviceWithoutStrings",
              [](SysfsFixture& t) {
                  t.AddHostController("0000:00:14.0", 1, 4);
                  t.AddDevice("usb1", 1, SilentProbe(0));
              },
              {kNone},
              {kNone, {"USB Serial Device (ttyACM0) (COM65)", 65 | kMark}}},
        Scene{"EmptyHubPortsOnly",
              [](SysfsFixture& t) {
                  t.AddHostController("0000:00:14.0", 1, 4);
                  t.AddHub("usb1", 1, 7);
              },
              {kNone},
              {kNone}},
        // A product string that names another port makes that port no maker's.
        Scene{"ProductNamingAnotherPort",
              [](SysfsFixture& t) {
                  t.AddHostController("0000:00:14.0", 1, 4);
                  UsbDeviceShape probe = MakerProbe({0});
                  probe.product = "Quarnel Debug Probe (COM66)";
                  t.AddDevice("usb1", 1, probe);
                  UsbDeviceShape other = FtdiAdapter(0);
                  other.usbSerialTtys.clear();
                  other.acmTtys = {1};
                  t.AddDevice("usb1", 2, other);
              },
              {kNone, {MakerLabel(65), 65 | kMark}},
              {kNone,
               {"FT232R USB UART (ttyACM1) (COM66)", 66 | kMark},
               {"Quarnel Debug Probe (COM66) (ttyACM0) (COM65)", 65 | kMark}}},
        Scene{"NoUsbAtAll",
              [](SysfsFixture& t) { t.AddUart(0, 4); },
              {kNone},
              {kNone, {"Communications Port (ttyS0) (COM1)", 1}}},
    };
}

// CaseName() generates the test name suffixes, and gtest needs these to be unique within the
// suite, so a new scene needs a name of its own.
INSTANTIATE_TEST_SUITE_P(Scenes, PortListScene, ::testing::ValuesIn(Scenes()), CaseName());

// ---------------------------------------------------------------------------------------------
// One bench with everything at once, looked at step by step.

class BenchScene : public ::testing::Test {
protected:
    // gtest makes a new fixture object for each test, so a test may change the tree without
    // affecting the others. The counts and orders expected below come from this layout; adding a
    // device here means updating them.
    void SetUp() override {
        tree.AddHostController("0000:00:14.0", 1, 6);
        tree.AddHostController("0000:00:14.0", 2, 2);  // the controller's SuperSpeed root hub
        tree.AddDevice("usb1", 1, MakerProbe({0}));
        // Two ttys on one device: two rows in the port list, but a single USB record that names
        // both COM numbers.
        tree.AddDevice("usb1", 2, MakerProbe({1, 2}));
        const std::string hub = tree.AddHub("usb1", 3, 4);
        // The probe sits at 1-3.2, so reaching it requires the walk to descend into the external
        // hub.
        tree.AddDevice(hub, 2, MakerProbe({3}));
        // usb1 port 4 stays empty
        tree.AddDevice("usb1", 5, FtdiAdapter(0));
        tree.AddDevice("usb1", 6, Keyboard());
        // Carries the maker's ids without texts: its port, COM69, belongs in the full enumeration
        // and the unfiltered list but not in the maker's list.
        UsbDeviceShape silent = SilentProbe(4);
        silent.speed = "5000";
        tree.AddDevice("usb2", 1, silent);
        tree.AddUart(0, 4);
        // These two must leave no trace in the expected rows.
        tree.AddPlaceholderUart(1);
        tree.AddVirtualTty("tty0");
    }

    SysfsFixture tree;
};

TEST_F(BenchScene, ListsEveryHardwarePortOnce) {
    const std::vector<PortRow> expected = {
        {"/dev/ttyACM0", "Quarnel Debug Probe (ttyACM0) (COM65)", "cdc_acm", 65, 65 | kMark},
        {"/dev/ttyACM1", "Quarnel Debug Probe (ttyACM1) (COM66)", "cdc_acm", 66, 66 | kMark},
        {"/dev/ttyACM2", "Quarnel Debug Probe (ttyACM2) (COM67)", "cdc_acm", 67, 67 | kMark},
        {"/dev/ttyACM3", "Quarnel Debug Probe (ttyACM3) (COM68)", "cdc_acm", 68, 68 | kMark},
        {"/dev/ttyACM4", "USB Serial Device (ttyACM4) (COM69)", "cdc_acm", 69, 69 | kMark},
        {"/dev/ttyS0", "Communications Port (ttyS0) (COM1)", "Serial", 1, 1},
        {"/dev/ttyUSB0", "FT232R USB UART (ttyUSB0) (COM129)", "ftdi_sio", 129, 129 | kMark},
    };
    SysfsPortList source(tree.Root());
    bool completed = false;
    std::vector<PortRow> rows;
    for (const SystemPort& port : ReadPorts(source, &completed)) rows.push_back(RowOf(port));
    EXPECT_TRUE(completed);
    EXPECT_EQ(rows, expected);
}

// Each port carries the USB device it is on, behind however many hubs, and where that device
// sits; the keyboard has no port and so is not there; the UART is on no USB device.
TEST_F(BenchScene, EachPortCarriesItsUsbDevice) {
    const PlaceRow probe{kMakerVendor, kMakerProduct, "Quarnel Pty Ltd", "Quarnel Debug Probe", "", ""};
    auto at = [&](const std::string& serial, const std::string& location) {
        PlaceRow row = probe;
        row.serialNumber = serial;
        row.location = location;
        return row;
    };
    const std::vector<std::optional<PlaceRow>> expected = {
        at("QDP0000", "1-1"),
        at("QDP0001", "1-2"),
        at("QDP0001", "1-2"),
        at("QDP0003", "1-3.2"),
        PlaceRow{kMakerVendor, kMakerProduct, "", "", "", "2-1"},
        std::nullopt,
        PlaceRow{0x0403, 0x6001, "FTDI", "FT232R USB UART", "A10KZ3PQ", "1-5"},
    };
    SysfsPortList source(tree.Root());
    std::vector<std::optional<PlaceRow>> rows;
    for (const SystemPort& port : ReadPorts(source)) rows.push_back(PlaceRowOf(port));
    EXPECT_EQ(rows, expected);
}

TEST_F(BenchScene, MakerFilterListsOnlyTheMakersPorts) {
    SysfsPortList ports(tree.Root());
    SortedListModel list;
    CComPortCombo combo(list, ports, [] {});
    ASSERT_TRUE(combo.Refresh(-1));
    EXPECT_EQ(Rows(list), (std::vector<ListRow>{kNone,
                                                {MakerLabel(65), 65 | kMark},
                                                {MakerLabel(66), 66 | kMark},
                                                {MakerLabel(67), 67 | kMark},
                                                {MakerLabel(68), 68 | kMark}}));
    EXPECT_EQ(list.GetCurSel(), 1);
}

TEST_F(BenchScene, UnfilteredListKeepsTheChosenPortSelected) {
    SysfsPortList ports(tree.Root());
    SortedListModel list;
    CComPortCombo combo(list, ports, [] {});
    combo.m_filterMaker = 0;
    ASSERT_TRUE(combo.Refresh(66));
    EXPECT_EQ(Rows(list), (std::vector<ListRow>{kNone,
                                                {"Communications Port (ttyS0) (COM1)", 1},
                                                {"FT232R USB UART (ttyUSB0) (COM129)", 129 | kMark},
                                                {"Quarnel Debug Probe (ttyACM0) (COM65)", 65 | kMark},
                                                {"Quarnel Debug Probe (ttyACM1) (COM66)", 66 | kMark},
                                                {"Quarnel Debug Probe (ttyACM2) (COM67)", 67 | kMark},
                                                {"Quarnel Debug Probe (ttyACM3) (COM68)", 68 | kMark},
                                                {"USB Serial Device (ttyACM4) (COM69)", 69 | kMark}}));
    ASSERT_GE(list.GetCurSel(), 0);
    EXPECT_EQ(list.Text(list.GetCurSel()), "Quarnel Debug Probe (ttyACM1) (COM66)");

    // A port that went away: the list falls back to <None>.
    tree.Remove(tree.DirOf("1-2"));
    ASSERT_TRUE(combo.Refresh(-1));
    EXPECT_EQ(list.GetCurSel(), 0);
    EXPECT_EQ(list.Count(), 6);
}

}  // namespace
}  // namespace tolvane::discovery_test

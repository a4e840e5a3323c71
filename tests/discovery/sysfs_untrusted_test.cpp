// sysfs contents are untrusted: huge, truncated or binary attributes, dangling, looping and
// escaping links, pipes and directories where files belong. Each damaged tree goes through the
// whole port list; the list must come out as far as the damage allows, and nothing may read or
// write outside its buffers (the sanitizer build checks the latter).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "discovery/com_port_combo.h"
#include "discovery/linux/sysfs_port_list.h"
#include "serial/com_number.h"
#include "tests/discovery/source_readers.h"
#include "tests/discovery/sysfs_fixture.h"

namespace tolvane::discovery_test {
namespace {

// usb1 (4 ports): 1-1 maker probe with ttyACM0; 1-2 hub (2 ports) with 1-2.1 FTDI (ttyUSB0).
// A UART ttyS0.
void BuildBase(SysfsFixture& tree) {
    // The cases in Damages() edit these nodes by path and count rows from them: <None>, COM65,
    // COM129 and COM1 make the 4 of an undamaged tree. A change here shifts those counts.
    tree.AddHostController("0000:00:14.0", 1, 4);
    UsbDeviceShape probe;
    probe.vendorId = 0x3a51;
    probe.productId = 0x0101;
    probe.manufacturer = "Quarnel Pty Ltd";
    probe.product = "Quarnel Debug Probe";
    probe.serial = "QDP0001";
    probe.acmTtys = {0};
    tree.AddDevice("usb1", 1, probe);
    tree.AddHub("usb1", 2, 2);
    // The ids keep the shape's defaults. Its part in the checks is a port that is not the maker's
    // and that survives damage done to the probe.
    UsbDeviceShape ftdi;
    ftdi.manufacturer = "FTDI";
    ftdi.product = "FT232R USB UART";
    ftdi.usbSerialTtys = {0};
    // The parent "1-2" is the hub added above, so that call has to come first.
    tree.AddDevice("1-2", 1, ftdi);
    tree.AddUart(0, 4);
}

// The path is relative to the tree's root, which is how the fixture calls take it; a system call
// needs Root() and a slash in front.
std::string Probe(const SysfsFixture& tree) { return tree.DirOf("1-1"); }

// A second tree of the same shape, kept to the end of the run, for links that leave the tree
// under test.
const SysfsFixture& OtherTree() {
    static SysfsFixture other;
    // The initializer of a local static runs once, so the first call fills the tree and later
    // calls return it as it stands. Being static, it still exists while the sources follow links
    // into it.
    static const bool built = [] {
        BuildBase(other);
        return true;
    }();
    (void)built;
    return other;
}

std::string DeviceDescriptorText() {
    UsbDeviceShape shape;
    shape.manufacturer = "m";
    shape.product = "p";
    const Bytes bytes = DeviceDescriptorFor(shape);
    // Copied by range, so zero bytes in the descriptor stay in the string instead of ending it.
    return std::string(bytes.begin(), bytes.end());
}

struct Damage {
    std::string name;
    // Runs on the finished base tree, before the sources are made, so they never see it undamaged.
    std::function<void(SysfsFixture&)> apply;
    bool makerPortListed;    // the filtered list still shows COM65
    size_t unfilteredCount;  // entries of the unfiltered list, <None> included
    // DriverLinkWithoutName is the one case that overrides this, with a bare 65.
    uint32_t makerData = 65 | PORT_NOT_SERIAL_SERVICE;
};

// Makes gtest name the damage in a failure message instead of dumping the struct's bytes.
std::ostream& operator<<(std::ostream& out, const Damage& damage) { return out << damage.name; }

class DamagedTree : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedTree, PortListComesOutAsFarAsTheDamageAllows) {
    SysfsFixture tree;
    BuildBase(tree);
    GetParam().apply(tree);
    SysfsPortList ports(tree.Root());
    SortedListModel list;
    CComPortCombo combo(list, ports, [] {});

    ASSERT_TRUE(combo.Refresh(-1));
    std::vector<ListRow> expected = {{"<None>", 0}};
    if (GetParam().makerPortListed) expected.push_back({MakerPortLabel(65), GetParam().makerData});
    EXPECT_EQ(Rows(list), expected);

    combo.m_filterMaker = 0;
    ASSERT_TRUE(combo.Refresh(0));
    EXPECT_EQ(static_cast<size_t>(list.Count()), GetParam().unfilteredCount);
    for (int i = 1; i < list.Count(); ++i) {
        const int number = static_cast<int>(list.GetItemData(i) & PORT_NUMBER_MASK);
        EXPECT_TRUE(list.Text(i).ends_with("(COM" + std::to_string(number) + ")")) << list.Text(i);
    }
}

std::vector<Damage> Damages() {
    return {
        Damage{"Undamaged", [](SysfsFixture&) {}, true, 4},
        Damage{"HugeProduct", [](SysfsFixture& t) { t.WriteFile(Probe(t) + "/product", std::string(1 << 20, 'Q')); },
               true, 4},
        Damage{"BinaryProduct",
               [](SysfsFixture& t) { t.WriteFile(Probe(t) + "/product", std::string("\xFF\xFE\0\x01zz\n\n", 8)); },
               true, 4},
        Damage{"HugeManufacturer",
               [](SysfsFixture& t) { t.WriteFile(Probe(t) + "/manufacturer", std::string(100000, '\xC3')); }, false, 4},
        Damage{"ManufacturerIsADirectory",
               [](SysfsFixture& t) {
                   t.Remove(Probe(t) + "/manufacturer");
                   t.MakeDir(Probe(t) + "/manufacturer");
               },
               false, 4},
        Damage{"ProductIsAPipe",
               [](SysfsFixture& t) {
                   t.Remove(Probe(t) + "/product");
                   ASSERT_EQ(mkfifo((t.Root() + "/" + Probe(t) + "/product").c_str(), 0600), 0);
               },
               true, 4},
        Damage{"ManufacturerLinksToADeviceNode",
               [](SysfsFixture& t) {
                   t.Remove(Probe(t) + "/manufacturer");
                   t.Link(Probe(t) + "/manufacturer", "/dev/zero");
               },
               false, 4},
        Damage{"DescriptorsEmpty", [](SysfsFixture& t) { t.WriteFile(Probe(t) + "/descriptors", ""); }, false, 4},
        Damage{"DescriptorsShort",
               [](SysfsFixture& t) { t.WriteFile(Probe(t) + "/descriptors", DeviceDescriptorText().substr(0, 11)); },
               false, 4},
        Damage{"DescriptorsWithoutConfiguration",
               [](SysfsFixture& t) { t.WriteFile(Probe(t) + "/descriptors", DeviceDescriptorText()); }, false, 4},
        Damage{"ConfigurationLongerThanItsBytes",
               [](SysfsFixture& t) {
                   std::string bytes = DeviceDescriptorText() + std::string("\x09\x02\xFF\xFF\x01\x01\x00\x80\x32", 9);
                   t.WriteFile(Probe(t) + "/descriptors", bytes);
               },
               false, 4},
        Damage{"ZeroLengthDescriptorInTheSet",
               [](SysfsFixture& t) {
                   std::string bytes = DeviceDescriptorText() + std::string("\x09\x02\x20\x00\x01\x01\x00\x80\x32", 9) +
                                       std::string(23, '\0');
                   t.WriteFile(Probe(t) + "/descriptors", bytes);
               },
               false, 4},
        Damage{"DescriptorsAllOnes",
               [](SysfsFixture& t) { t.WriteFile(Probe(t) + "/descriptors", std::string(300000, '\xFF')); }, false, 4},
        Damage{"DeviceDescriptorThenJunk",
               [](SysfsFixture& t) {
                   std::string junk;
                   for (int i = 0; i < 70000; ++i) junk += static_cast<char>((i * 7919) & 0xFF);
                   t.WriteFile(Probe(t) + "/descriptors", DeviceDescriptorText() + junk);
               },
               false, 4},
        Damage{"RootHubClaimsThousandsOfPorts",
               [](SysfsFixture& t) { t.WriteFile(t.DirOf("usb1") + "/maxchild", "99999\n"); }, true, 4},
        Damage{"RootHubPortCountNotANumber",
               [](SysfsFixture& t) { t.WriteFile(t.DirOf("usb1") + "/maxchild", "-1\n"); }, false, 4},
        Damage{"AddressOutOfRange", [](SysfsFixture& t) { t.WriteFile(Probe(t) + "/devnum", "4294967296\n"); }, true,
               4},
        Damage{"DanglingBusLink",
               [](SysfsFixture& t) { t.Link("bus/usb/devices/1-1", "../../../devices/pci0000:00/nowhere/1-1"); }, false,
               4},
        Damage{"BusLinkLeavesTheRoot", [](SysfsFixture& t) { t.Link("bus/usb/devices/1-1", "/"); }, false, 4},
        Damage{"BusLinkLoops", [](SysfsFixture& t) { t.Link("bus/usb/devices/1-1", "1-1"); }, false, 4},
        Damage{"HubPortLinksBackToTheHub",
               [](SysfsFixture& t) { t.LinkInside("bus/usb/devices/1-2.2", t.DirOf("1-2")); }, true, 4},
        Damage{"HubPortLinksToAnotherBranch", [](SysfsFixture& t) { t.LinkInside("bus/usb/devices/1-2.2", Probe(t)); },
               true, 4},
        Damage{"TtyLinkDangles", [](SysfsFixture& t) { t.Link("class/tty/ttyACM0", "../../devices/gone/ttyACM0"); },
               false, 3},
        Damage{"TtyLinkLeavesTheRoot", [](SysfsFixture& t) { t.Link("class/tty/ttyACM0", "/dev"); }, false, 3},
        Damage{"TtyDeviceLinkDangles",
               [](SysfsFixture& t) { t.Link(Probe(t) + "/1-1:1.0/tty/ttyACM0/device", "../../../1-1:9.9"); }, false, 3},
        // A link on the way to a tty: followed while it stays inside the root.
        Damage{"TtyPathThroughALinkInside",
               [](SysfsFixture& t) {
                   t.LinkInside("devices/alias", Probe(t) + "/1-1:1.0");
                   t.Link("class/tty/ttyACM0", "../../devices/alias/tty/ttyACM0");
               },
               true, 4},
        // Links into a second, intact tree: whatever lies there is outside this tree's root.
        Damage{"TtyLinkIntoAnotherTree",
               [](SysfsFixture& t) {
                   const SysfsFixture& other = OtherTree();
                   t.Link("class/tty/ttyACM0", other.Root() + "/" + Probe(other) + "/1-1:1.0/tty/ttyACM0");
               },
               false, 3},
        Damage{"TtyPathThroughALinkIntoAnotherTree",
               [](SysfsFixture& t) {
                   t.Link("devices/alias", OtherTree().Root() + "/devices");
                   t.Link("class/tty/ttyACM0", "../../devices/alias/" +
                                                   Probe(t).substr(std::string("devices/").size()) +
                                                   "/1-1:1.0/tty/ttyACM0");
               },
               false, 3},
        Damage{"TtyIsAPlainFile",
               [](SysfsFixture& t) {
                   t.Remove("class/tty/ttyACM0");
                   t.WriteFile("class/tty/ttyACM0", "not a directory");
               },
               false, 3},
        Damage{"UartTypeHuge",
               [](SysfsFixture& t) {
                   t.WriteFile("devices/pnp0/00:00/00:00:0/00:00:0.0/tty/ttyS0/type", std::string(200000, '0'));
               },
               true, 3},
        // No driver name: the service counts as not obtained, and the port as a serial one.
        Damage{"DriverLinkWithoutName", [](SysfsFixture& t) { t.Link(Probe(t) + "/1-1:1.0/driver", "/"); }, true, 4,
               65},
        Damage{"UsbTreeMissing", [](SysfsFixture& t) { t.Remove("bus"); }, false, 4},
    };
}

// The names go through CaseName() here too, so two damages may not share one.
INSTANTIATE_TEST_SUITE_P(Damages, DamagedTree, ::testing::ValuesIn(Damages()), CaseName());

// A product too long for a string descriptor still leaves every record within its limits.
TEST(UntrustedTextTest, OversizedTextsStayWithinEveryLimit) {
    SysfsFixture tree;
    BuildBase(tree);
    tree.WriteFile(Probe(tree) + "/product", std::string(1 << 20, 'Q'));
    tree.WriteFile(Probe(tree) + "/serial", std::string(300, '\xC3') + "\n");
    SysfsPortList ports(tree.Root());
    const auto found = ReadPorts(ports);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found[0].friendlyName, std::string(255, 'Q') + " (ttyACM0) (COM65)");
    ASSERT_TRUE(found[0].usb);
    EXPECT_EQ(found[0].usb->product, std::string(126, 'Q')) << "what one string descriptor holds";
    // Each byte that is not UTF-8 is a U+FFFD of three bytes: 85 of them fit 255 bytes.
    std::string replaced;
    for (int i = 0; i < 85; ++i) replaced += "\xEF\xBF\xBD";
    EXPECT_EQ(found[0].usb->serialNumber, replaced);
}

}  // namespace
}  // namespace tolvane::discovery_test

// The Linux port list: which ttys it lists, what it says of each and how each look reads the
// tree.
#include <gtest/gtest.h>

#include <array>

#include "discovery/com_port_combo.h"
#include "discovery/linux/sysfs_port_list.h"
#include "tests/discovery/source_readers.h"
#include "tests/discovery/sysfs_fixture.h"

namespace tolvane::discovery_test {
namespace {

std::vector<std::string> PortNames(const std::vector<SystemPort>& ports) {
    std::vector<std::string> names;
    for (const SystemPort& port : ports) names.push_back("COM" + std::to_string(port.comNumber));
    return names;
}

std::vector<std::string> FriendlyNames(const std::vector<SystemPort>& ports) {
    std::vector<std::string> names;
    for (const SystemPort& port : ports) names.push_back(port.friendlyName);
    return names;
}

TEST(SysfsPortListTest, ListsHardwareTtysTheRuleNamesInNaturalOrder) {
    SysfsFixture tree;
    tree.AddUart(10, 4);
    tree.AddUart(2, 4);
    tree.AddPlaceholderUart(3);                 // type 0: no UART behind it
    tree.AddPlatformUart(64, "serial8250", 4);  // beyond the rule's ttyS range
    tree.AddVirtualTty("tty1");                 // no device link
    tree.AddVirtualTty("ttyS5");                // rule-named, but no hardware
    tree.AddVirtualTty("ptmx");
    tree.AddPlatformUart(7, "serial8250", 17);  // any type but 0 counts as a UART
    tree.WriteFile("devices/platform/serial8250.7/tty/ttyS7/type", "junk\n");
    SysfsPortList source(tree.Root());
    bool completed = false;
    const auto ports = ReadPorts(source, &completed);
    EXPECT_TRUE(completed);
    EXPECT_EQ(PortNames(ports), (std::vector<std::string>{"COM3", "COM8", "COM11"}));
    EXPECT_EQ(ports.at(0).node, "/dev/ttyS2");
}

TEST(SysfsPortListTest, UartWithoutTypeAttributeIsListed) {
    SysfsFixture tree;
    tree.AddPlatformUart(0, "serial8250", 4);
    tree.Remove("devices/platform/serial8250.0/tty/ttyS0/type");
    SysfsPortList source(tree.Root());
    EXPECT_EQ(PortNames(ReadPorts(source)), (std::vector<std::string>{"COM1"}));
}

// What the service property says for each kind of driver, and so whether the port gets the
// not-Serial mark.
TEST(SysfsPortListTest, ServiceIsSerialOnlyForUartDrivers) {
    struct DriverCase {
        std::string driver;
        std::string service;
    };
    const std::vector<DriverCase> uarts = {
        {"serial8250", "Serial"}, {"serial", "Serial"},       {"8250_dw", "Serial"},  {"fsl-lpuart", "Serial"},
        {"omap_uart", "Serial"},  {"Serial_TEGRA", "Serial"}, {"spi-nor", "spi-nor"}, {"gpio-keys", "gpio-keys"},
    };
    SysfsFixture tree;
    for (size_t i = 0; i < uarts.size(); ++i) tree.AddPlatformUart(static_cast<int>(i), uarts[i].driver, 4);
    const std::vector<std::string> usbDrivers = {"ftdi_sio", "usbserial_generic", "cp210x", "pl2303"};
    tree.AddHostController("0000:00:14.0", 1, 8);
    for (size_t i = 0; i < usbDrivers.size(); ++i) {
        UsbDeviceShape shape;
        shape.product = "Adapter";
        shape.usbSerialTtys = {static_cast<int>(i)};
        shape.usbSerialDriver = usbDrivers[i];
        tree.AddDevice("usb1", static_cast<int>(i) + 1, shape);
    }
    UsbDeviceShape acm;
    acm.acmTtys = {0};
    tree.AddDevice("usb1", 8, acm);
    tree.AddUart(9, 4);  // newer kernels: the serial core's port device stands in between

    SysfsPortList source(tree.Root());
    std::map<std::string, std::pair<std::string, int32_t>> seen;
    for (const SystemPort& port : ReadPorts(source)) {
        const std::string com = "COM" + std::to_string(port.comNumber);
        EXPECT_TRUE(port.service) << com;
        seen[com] = {port.service.value_or(""), static_cast<int32_t>(EntryDataOf(port))};
    }
    for (size_t i = 0; i < uarts.size(); ++i) {
        const std::string com = "COM" + std::to_string(1 + i);
        SCOPED_TRACE(uarts[i].driver);
        EXPECT_EQ(seen[com].first, uarts[i].service);
        EXPECT_EQ((seen[com].second & PORT_NOT_SERIAL_SERVICE) != 0, uarts[i].service != "Serial");
    }
    for (size_t i = 0; i < usbDrivers.size(); ++i) {
        const std::string com = "COM" + std::to_string(129 + i);
        EXPECT_EQ(seen[com].first, usbDrivers[i]);
        EXPECT_EQ(seen[com].second, static_cast<int32_t>(129 + i) | PORT_NOT_SERIAL_SERVICE);
    }
    EXPECT_EQ(seen["COM65"], std::make_pair(std::string("cdc_acm"), 65 | PORT_NOT_SERIAL_SERVICE));
    EXPECT_EQ(seen["COM10"], std::make_pair(std::string("Serial"), int32_t{10}));
}

TEST(SysfsPortListTest, PortWithoutDriverHasNoServiceProperty) {
    SysfsFixture tree;
    tree.AddHostController("0000:00:14.0", 1, 2);
    UsbDeviceShape shape;
    shape.product = "Unbound";
    shape.acmTtys = {3};
    const std::string device = tree.AddDevice("usb1", 1, shape);
    tree.Remove(tree.DirOf(device) + "/" + device + ":1.0/driver");
    SysfsPortList source(tree.Root());
    const auto ports = ReadPorts(source);
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_FALSE(ports[0].service);
    EXPECT_EQ(ports[0].friendlyName, "Unbound (ttyACM3) (COM68)");
    EXPECT_EQ(EntryDataOf(ports[0]), 68u) << "no mark without a known driver";
}

TEST(SysfsPortListTest, FriendlyNameNamesTheUsbProductOrAFallback) {
    SysfsFixture tree;
    tree.AddHostController("0000:00:14.0", 1, 4);
    UsbDeviceShape named;
    named.product = "Quarnel Debug Probe";
    named.acmTtys = {0};
    tree.AddDevice("usb1", 1, named);
    UsbDeviceShape unnamed;
    unnamed.usbSerialTtys = {2};
    tree.AddDevice("usb1", 2, unnamed);
    UsbDeviceShape blank;
    blank.product = "";
    blank.acmTtys = {1};
    tree.AddDevice("usb1", 3, blank);
    UsbDeviceShape longName;
    longName.product = std::string(2000, 'L');
    longName.acmTtys = {5};
    tree.AddDevice("usb1", 4, longName);
    tree.AddUart(0, 4);

    SysfsPortList source(tree.Root());
    const std::vector<std::string> names = FriendlyNames(ReadPorts(source));
    EXPECT_EQ(names,
              (std::vector<std::string>{"Quarnel Debug Probe (ttyACM0) (COM65)", "USB Serial Device (ttyACM1) (COM66)",
                                        std::string(255, 'L') + " (ttyACM5) (COM70)",
                                        "Communications Port (ttyS0) (COM1)", "USB Serial Device (ttyUSB2) (COM131)"}));
}

// Each look is one walk of the tree: it sees the tree as it is then.
TEST(SysfsPortListTest, EachLookReadsTheTreeAfresh) {
    SysfsFixture tree;
    tree.AddHostController("0000:00:14.0", 1, 2);
    UsbDeviceShape shape;
    shape.product = "First Probe";
    shape.serial = "S1";
    shape.acmTtys = {0};
    const std::string device = tree.AddDevice("usb1", 1, shape);
    const auto sysfs = std::make_shared<const SysfsReader>(tree.Root());
    SysfsPortList source(sysfs);
    EXPECT_EQ(FriendlyNames(ReadPorts(source)), (std::vector<std::string>{"First Probe (ttyACM0) (COM65)"}));
    EXPECT_FALSE(sysfs->Walking());

    tree.WriteFile(tree.DirOf(device) + "/product", "Second Probe\n");
    tree.WriteFile(tree.DirOf(device) + "/serial", "S2\n");
    tree.AddUart(0, 4);
    const auto ports = ReadPorts(source);
    EXPECT_EQ(FriendlyNames(ports),
              (std::vector<std::string>{"Second Probe (ttyACM0) (COM65)", "Communications Port (ttyS0) (COM1)"}));
    ASSERT_TRUE(ports.at(0).usb);
    EXPECT_EQ(ports[0].usb->product, "Second Probe");
    EXPECT_EQ(ports[0].usb->serialNumber, "S2");
}

// A USB device's place is its kernel name, and only a name of that form.
TEST(SysfsPortListTest, UsbDeviceNamesGiveThePlace) {
    for (const char* name : {"1-1", "1-2.3", "12-10.4.1", "3-2"}) EXPECT_TRUE(IsUsbDeviceName(name)) << name;
    for (const char* name : {"usb1", "1-", "-1", "1-2.", "1-.2", "1-2:1.0", "1-2-3", "a-1", "1--2", "", "1.2-3"}) {
        EXPECT_FALSE(IsUsbDeviceName(name)) << name;
    }
}

UsbDeviceShape QuarnelProbe(int acm) {
    UsbDeviceShape shape;
    shape.vendorId = 0x3a51;
    shape.productId = 0x0101;
    shape.manufacturer = "Quarnel Pty Ltd";
    shape.product = "Quarnel Debug Probe";
    shape.acmTtys = {acm};
    return shape;
}

Bytes Joined(Bytes first, const Bytes& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// A hub counts when the kernel walks below it: of the hub class, or with a hub interface and
// ports from the hub driver; without a readable device descriptor, by its attributes alone. A
// device on a port its hub does not have is not on the bus.
TEST(SysfsPortListTest, ADeviceBehindAHubIsOnTheBusOnlyThroughARealHub) {
    UsbDeviceShape hub;
    hub.hubPorts = 4;
    Bytes hubInterfaceOnly = DeviceDescriptorFor(hub);
    hubInterfaceOnly[4] = 0;  // bDeviceClass
    hubInterfaceOnly = Joined(hubInterfaceOnly, ConfigurationFor(hub));
    UsbDeviceShape classOnly;
    classOnly.deviceClass = 0x09;
    const Bytes hubClassOnly = Joined(DeviceDescriptorFor(classOnly), ConfigurationFor(classOnly));
    const Bytes plain = Joined(DeviceDescriptorFor(UsbDeviceShape{}), ConfigurationFor(UsbDeviceShape{}));
    const struct {
        const char* name;
        Bytes descriptors;
        const char* deviceClassAttribute;
        const char* maxchild;
        bool onTheBus;
    } cases[] = {
        {"hub class", hubClassOnly, "00", "4", true},
        {"hub interface with ports", hubInterfaceOnly, "00", "4", true},
        {"ports without a hub interface", plain, "09", "4", false},
        {"no descriptor, hub class attribute", {}, "09", "4", true},
        {"no descriptor, ports", {}, "00", "2", true},
        {"fewer ports than the device's", hubClassOnly, "09", "1", false},
        {"no ports", hubClassOnly, "09", "0", false},
        {"port count not a number", hubClassOnly, "09", "two", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SysfsFixture tree;
        tree.AddHostController("0000:00:14.0", 1, 2);
        const std::string hubName = tree.AddHub("usb1", 1, 4);
        tree.AddDevice(hubName, 2, QuarnelProbe(0));
        const std::string dir = tree.DirOf(hubName);
        tree.WriteBytes(dir + "/descriptors", c.descriptors);
        tree.WriteFile(dir + "/bDeviceClass", std::string(c.deviceClassAttribute) + "\n");
        tree.WriteFile(dir + "/maxchild", std::string(c.maxchild) + "\n");
        SysfsPortList source(tree.Root());
        const auto ports = ReadPorts(source);
        ASSERT_EQ(ports.size(), 1u);
        EXPECT_EQ(ports[0].usb.has_value(), c.onTheBus);
        if (ports[0].usb) {
            EXPECT_EQ(ports[0].usb->location, "1-1.2");
        }
        EXPECT_EQ(ports[0].friendlyName, "Quarnel Debug Probe (ttyACM0) (COM65)") << "named all the same";
    }
}

// What the kernel read of the device: a device descriptor and a whole configuration after it,
// found by stepping each descriptor's length, as a set's own total cannot be trusted; only
// the strings the descriptor names are taken.
TEST(SysfsPortListTest, ADeviceCountsWhenItsDescriptorsHoldAWholeConfiguration) {
    const UsbDeviceShape probe = QuarnelProbe(0);
    const Bytes device = DeviceDescriptorFor(probe);
    const Bytes configuration = ConfigurationFor(probe);
    Bytes claimsMore = configuration;
    claimsMore[2] = static_cast<uint8_t>(configuration.size() + 40);
    Bytes claimsLess = configuration;
    claimsLess[2] = 9;
    Bytes second = ConfigurationFor(UsbDeviceShape{});
    second[5] = 2;  // bConfigurationValue
    Bytes noManufacturer = device;
    noManufacturer[14] = 0;  // iManufacturer
    const struct {
        const char* name;
        Bytes descriptors;
        bool maker;
    } cases[] = {
        {"as the kernel writes it", Joined(device, configuration), true},
        {"a set that claims more than it holds", Joined(device, claimsMore), false},
        {"a set that claims less than it holds", Joined(device, claimsLess), true},
        {"two sets, the first whole", Joined(Joined(device, configuration), second), true},
        {"a device descriptor alone", device, false},
        {"no manufacturer string named", Joined(noManufacturer, configuration), false},
        {"another descriptor first", Joined(device, Bytes{4, 4, 0, 0}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SysfsFixture tree;
        tree.AddHostController("0000:00:14.0", 1, 2);
        const std::string name = tree.AddDevice("usb1", 2, probe);
        tree.WriteBytes(tree.DirOf(name) + "/descriptors", c.descriptors);
        SysfsPortList source(tree.Root());
        const auto ports = ReadPorts(source);
        ASSERT_EQ(ports.size(), 1u);
        EXPECT_EQ(IsMakerPort(ports[0]), c.maker);
        if (c.maker) {
            EXPECT_EQ(ports[0].usb->vendorId, 0x3a51);
            EXPECT_EQ(ports[0].usb->productId, 0x0101);
        }
    }
}

// The order the sources list names in: digit runs compare as numbers.
TEST(SysfsNaturalOrderTest, DigitRunsCompareAsNumbers) {
    const std::vector<std::string> ordered = {
        "",       "1-1",   "1-1.2",  "1-1.10",  "1-1:1.0", "1-1:1.1", "1-2",     "1-10",
        "1-10.1", "2-1",   "a01",    "a1",      "a2",      "a10",     "ttyACM2", "ttyACM10",
        "ttyS",   "ttyS2", "ttyS10", "ttyUSB0", "usb2",    "usb10",   "usb10a",  "usb10b",
    };
    for (size_t i = 0; i < ordered.size(); ++i) {
        EXPECT_FALSE(NaturalLess(ordered[i], ordered[i])) << ordered[i];
        for (size_t j = i + 1; j < ordered.size(); ++j) {
            EXPECT_TRUE(NaturalLess(ordered[i], ordered[j])) << ordered[i] << " < " << ordered[j];
            EXPECT_FALSE(NaturalLess(ordered[j], ordered[i])) << ordered[j] << " < " << ordered[i];
        }
    }
}

TEST(SysfsPortListTest, MissingClassDirectoryFailsTheRun) {
    SysfsFixture tree;
    tree.Remove("class");
    SysfsPortList source(tree.Root());
    bool completed = true;
    EXPECT_TRUE(ReadPorts(source, &completed).empty());
    EXPECT_FALSE(completed);
    SysfsPortList nowhere(tree.Root() + "/does-not-exist");
    EXPECT_FALSE(nowhere.ListPorts().complete);
}

}  // namespace
}  // namespace tolvane::discovery_test

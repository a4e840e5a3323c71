// The Linux port source: which ttys it lists, the properties it reports for them and how it
// hands them over.
#include <gtest/gtest.h>

#include <array>

#include "discovery/port_entry.h"
#include "discovery/linux/sysfs_ports.h"
#include "tests/discovery/source_readers.h"
#include "tests/discovery/sysfs_fixture.h"

namespace tolvane::discovery_test {
namespace {

std::vector<std::string> PortNames(const std::vector<PortEntry>& entries) {
    std::vector<std::string> names;
    for (const PortEntry& entry : entries) names.push_back(entry.portName);
    return names;
}

TEST(SysfsPortSourceTest, ListsHardwareTtysTheRuleNamesInNaturalOrder) {
    SysfsFixture tree;
    tree.AddUart(10, 4);
    tree.AddUart(2, 4);
    tree.AddPlaceholderUart(3);                  // type 0: no UART behind it
    tree.AddPlatformUart(64, "serial8250", 4);   // beyond the rule's ttyS range
    tree.AddVirtualTty("tty1");                  // no device link
    tree.AddVirtualTty("ttyS5");                 // rule-named, but no hardware
    tree.AddVirtualTty("ptmx");
    tree.AddPlatformUart(7, "serial8250", 17);   // any type but 0 counts as a UART
    tree.WriteFile("devices/platform/serial8250.7/tty/ttyS7/type", "junk\n");
    SysfsPortSource source(tree.Root());
    bool completed = false;
    const auto entries = ReadPorts(source, PortClass::PortsSetupClass, &completed);
    EXPECT_TRUE(completed);
    EXPECT_EQ(PortNames(entries), (std::vector<std::string>{"COM3", "COM8", "COM11"}));
}

TEST(SysfsPortSourceTest, UartWithoutTypeAttributeIsListed) {
    SysfsFixture tree;
    tree.AddPlatformUart(0, "serial8250", 4);
    tree.Remove("devices/platform/serial8250.0/tty/ttyS0/type");
    SysfsPortSource source(tree.Root());
    EXPECT_EQ(PortNames(ReadPorts(source, PortClass::ComPortInterface)), (std::vector<std::string>{"COM1"}));
}

// What the service property says for each kind of driver, and so whether the port gets the
// not-Serial mark.
TEST(SysfsPortSourceTest, ServiceIsSerialOnlyForUartDrivers) {
    struct DriverCase {
        std::string driver;
        std::string service;
    };
    const std::vector<DriverCase> uarts = {
        {"serial8250", "Serial"}, {"serial", "Serial"},     {"8250_dw", "Serial"},
        {"fsl-lpuart", "Serial"}, {"omap_uart", "Serial"},  {"Serial_TEGRA", "Serial"},
        {"spi-nor", "spi-nor"},   {"gpio-keys", "gpio-keys"},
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

    SysfsPortSource source(tree.Root());
    std::map<std::string, std::pair<std::string, int32_t>> seen;
    for (const PortEntry& entry : ReadPorts(source, PortClass::ComPortInterface)) {
        EXPECT_TRUE(entry.propertiesFound & PORT_PROP_SERVICE) << entry.portName;
        seen[entry.portName] = {entry.service, entry.portNumber};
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

TEST(SysfsPortSourceTest, PortWithoutDriverHasNoServiceProperty) {
    SysfsFixture tree;
    tree.AddHostController("0000:00:14.0", 1, 2);
    UsbDeviceShape shape;
    shape.product = "Unbound";
    shape.acmTtys = {3};
    const std::string device = tree.AddDevice("usb1", 1, shape);
    tree.Remove(tree.DirOf(device) + "/" + device + ":1.0/driver");
    SysfsPortSource source(tree.Root());
    const auto entries = ReadPorts(source, PortClass::ComPortInterface);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].propertiesFound, PORT_PROP_PORTNAME | PORT_PROP_FRIENDLYNAME);
    EXPECT_EQ(entries[0].friendlyName, "Unbound (ttyACM3) (COM68)");
    EXPECT_EQ(entries[0].portNumber, 68);
}

TEST(SysfsPortSourceTest, FriendlyNameNamesTheUsbProductOrAFallback) {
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

    SysfsPortSource source(tree.Root());
    std::vector<std::string> names;
    for (const PortEntry& entry : ReadPorts(source, PortClass::ComPortInterface)) names.push_back(entry.friendlyName);
    EXPECT_EQ(names, (std::vector<std::string>{"Quarnel Debug Probe (ttyACM0) (COM65)",
                                               "USB Serial Device (ttyACM1) (COM66)",
                                               std::string(255, 'L') + " (ttyACM5) (COM70)",
                                               "Communications Port (ttyS0) (COM1)",
                                               "USB Serial Device (ttyUSB2) (COM131)"}));
}

TEST(SysfsPortSourceTest, PropertiesFollowTheBufferRules) {
    SysfsFixture tree;
    tree.AddUart(0, 4);
    SysfsPortSource source(tree.Root());
    std::array<uint8_t, 64> buffer{};
    uint32_t type = 0;
    uint32_t size = 0;

    EXPECT_EQ(source.FetchDevice(0), PortDeviceSource::Fetch::Failed) << "no class open";
    ASSERT_TRUE(source.OpenClass(PortClass::ComPortInterface));
    EXPECT_FALSE(source.ReadProperty(PortProperty::PortName, type, buffer.data(), 64, size)) << "no device fetched";
    ASSERT_EQ(source.FetchDevice(0), PortDeviceSource::Fetch::Device);

    // "COM1" and its NUL take five bytes.
    buffer.fill(0xEE);
    EXPECT_FALSE(source.ReadProperty(PortProperty::PortName, type, buffer.data(), 4, size));
    EXPECT_EQ(buffer[0], 0xEE) << "nothing written when it does not fit";
    ASSERT_TRUE(source.ReadProperty(PortProperty::PortName, type, buffer.data(), 5, size));
    EXPECT_EQ(type, PROPERTY_TYPE_STRING);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data())), "COM1");
    EXPECT_EQ(buffer[5], 0xEE);
    EXPECT_FALSE(source.ReadProperty(PortProperty::PortName, type, nullptr, 64, size));

    ASSERT_TRUE(source.ReadProperty(PortProperty::Service, type, buffer.data(), 64, size));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data())), "Serial");

    EXPECT_EQ(source.FetchDevice(1), PortDeviceSource::Fetch::NoMoreItems);
    EXPECT_FALSE(source.ReadProperty(PortProperty::PortName, type, buffer.data(), 64, size));
    source.CloseClass();
    EXPECT_EQ(source.FetchDevice(0), PortDeviceSource::Fetch::Failed);
}

// Each opening of a class is one walk of the tree: it sees the tree as it is then, and keeps
// that list until the class is closed.
TEST(SysfsPortSourceTest, EachOpeningReadsTheTreeAfresh) {
    SysfsFixture tree;
    tree.AddHostController("0000:00:14.0", 1, 2);
    UsbDeviceShape shape;
    shape.product = "First Probe";
    shape.acmTtys = {0};
    const std::string device = tree.AddDevice("usb1", 1, shape);
    SysfsPortSource source(tree.Root());
    std::vector<std::string> names;
    for (const PortEntry& entry : ReadPorts(source, PortClass::ComPortInterface)) names.push_back(entry.friendlyName);
    EXPECT_EQ(names, (std::vector<std::string>{"First Probe (ttyACM0) (COM65)"}));

    ASSERT_TRUE(source.OpenClass(PortClass::PortsSetupClass));
    tree.WriteFile(tree.DirOf(device) + "/product", "Second Probe\n");
    tree.AddUart(0, 4);
    ASSERT_EQ(source.FetchDevice(0), PortDeviceSource::Fetch::Device);
    std::array<uint8_t, 128> buffer{};
    uint32_t type = 0;
    uint32_t size = 0;
    ASSERT_TRUE(source.ReadProperty(PortProperty::FriendlyName, type, buffer.data(), 128, size));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data())), "First Probe (ttyACM0) (COM65)")
        << "the open list stays as it was read";
    EXPECT_EQ(source.FetchDevice(1), PortDeviceSource::Fetch::NoMoreItems);
    source.CloseClass();

    names.clear();
    for (const PortEntry& entry : ReadPorts(source, PortClass::PortsSetupClass)) names.push_back(entry.friendlyName);
    EXPECT_EQ(names, (std::vector<std::string>{"Second Probe (ttyACM0) (COM65)", "Communications Port (ttyS0) (COM1)"}));
}

// Within one rebuild of the port list both classes list what the first opening read; the next
// rebuild reads the tree again.
TEST(SysfsPortSourceTest, OneRebuildReadsTheTreeOnce) {
    SysfsFixture tree;
    tree.AddUart(0, 4);
    SysfsPortSource source(tree.Root());
    source.BeginRebuild();
    EXPECT_EQ(PortNames(ReadPorts(source, PortClass::ComPortInterface)), (std::vector<std::string>{"COM1"}));
    tree.AddUart(1, 4);
    EXPECT_EQ(PortNames(ReadPorts(source, PortClass::PortsSetupClass)), (std::vector<std::string>{"COM1"}));
    source.EndRebuild();

    source.BeginRebuild();
    EXPECT_EQ(PortNames(ReadPorts(source, PortClass::ComPortInterface)), (std::vector<std::string>{"COM1", "COM2"}));
    source.EndRebuild();
    EXPECT_EQ(PortNames(ReadPorts(source, PortClass::PortsSetupClass)), (std::vector<std::string>{"COM1", "COM2"}));
}

// The order the sources list names in: digit runs compare as numbers.
TEST(SysfsNaturalOrderTest, DigitRunsCompareAsNumbers) {
    const std::vector<std::string> ordered = {
        "", "1-1", "1-1.2", "1-1.10", "1-1:1.0", "1-1:1.1", "1-2", "1-10", "1-10.1", "2-1", "a01", "a1", "a2",
        "a10", "ttyACM2", "ttyACM10", "ttyS", "ttyS2", "ttyS10", "ttyUSB0", "usb2", "usb10", "usb10a", "usb10b",
    };
    for (size_t i = 0; i < ordered.size(); ++i) {
        EXPECT_FALSE(NaturalLess(ordered[i], ordered[i])) << ordered[i];
        for (size_t j = i + 1; j < ordered.size(); ++j) {
            EXPECT_TRUE(NaturalLess(ordered[i], ordered[j])) << ordered[i] << " < " << ordered[j];
            EXPECT_FALSE(NaturalLess(ordered[j], ordered[i])) << ordered[j] << " < " << ordered[i];
        }
    }
}

TEST(SysfsPortSourceTest, MissingClassDirectoryFailsTheRun) {
    SysfsFixture tree;
    tree.Remove("class");
    SysfsPortSource source(tree.Root());
    bool completed = true;
    EXPECT_TRUE(ReadPorts(source, PortClass::ComPortInterface, &completed).empty());
    EXPECT_FALSE(completed);
    SysfsPortSource nowhere(tree.Root() + "/does-not-exist");
    EXPECT_FALSE(nowhere.OpenClass(PortClass::ComPortInterface));
}

}  // namespace
}  // namespace tolvane::discovery_test

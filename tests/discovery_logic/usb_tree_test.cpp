// The USB tree walk and the records collected from it, over a bus answered from tables.
#include <gtest/gtest.h>

#include "discovery/win32/usb_identification.h"
#include "discovery/win32/usb_le.h"
#include "discovery/win32/usb_tree.h"
#include "tests/support/fake_sources.h"

namespace tolvane::testing {
namespace {

class UsbWalk : public ::testing::Test {
protected:
    FakeUsbSource bus;
    UsbTree tree;
    std::vector<UsbDeviceRecord> records;

    void AddController(const std::string& key, const std::string& rootHub, std::vector<FakeUsbPort> ports) {
        bus.controllers.push_back({key, rootHub, true});
        bus.hubs[rootHub].ports = std::move(ports);
    }
    uint32_t Build() {
        const uint32_t count = BuildUsbTree(tree, bus);
        CollectUsbDevices(tree, records);
        return count;
    }
    void TearDown() override {
        ReleaseUsbTree(tree, bus);
        EXPECT_TRUE(tree.devices.empty() && tree.rootHubs.empty() && tree.externalHubs.empty() &&
                    tree.hostControllers.empty() && tree.deviceInterfaces.entries.empty());
        EXPECT_FALSE(bus.interfacesOpen);
        EXPECT_EQ(bus.openHandles, 0) << "the walk left a device handle open";
    }
    std::vector<std::string> DeviceKeys() const {
        std::vector<std::string> keys;
        for (const auto& node : tree.devices)
            keys.push_back(node->interfaceEntry ? node->interfaceEntry->driverKey : "-");
        return keys;
    }
};

TEST_F(UsbWalk, NoControllerGivesAnEmptyTree) {
    EXPECT_EQ(Build(), 0u);
    EXPECT_TRUE(tree.hostControllers.empty());
    EXPECT_TRUE(records.empty());
}

TEST_F(UsbWalk, ControllerReportedTwiceIsListedOnce) {
    AddController("PCI\\HC0", "ROOT0", {});
    bus.controllers.push_back({"PCI\\HC0", "ROOT0", true});
    Build();
    EXPECT_EQ(tree.hostControllers.size(), 1u);
    EXPECT_EQ(tree.rootHubs.size(), 1u);
}

TEST_F(UsbWalk, ControllersThatFailAreSkippedAndTheRestWalked) {
    AddController("HC-A", "ROOT-A", {ConnectedDevice("k1", u"Quarnel Pty Ltd", u"Probe")});
    bus.controllers.push_back({"HC-B", "ROOT-B", false});  // does not open
    bus.controllers.push_back({"", "ROOT-C", true});       // no driver key
    bus.controllers.push_back({"HC-D", "", true});         // no root hub name: listed without a hub
    AddController("HC-E", "ROOT-E", {ConnectedDevice("k2", u"Other", u"Thing")});
    EXPECT_EQ(Build(), 2u);
    ASSERT_EQ(tree.hostControllers.size(), 3u);
    EXPECT_EQ(tree.hostControllers[2]->driverKeyName, "HC-E");
    EXPECT_EQ(tree.rootHubs.size(), 2u);
}

TEST_F(UsbWalk, ExternalHubIsAddedAfterEverythingBelowItAndItsDevicesStandAtItsPort) {
    bus.interfaces = {InterfaceDevice("d1", "one"), InterfaceDevice("d2", "two"),
                      InterfaceDevice("h1d1", "hub one dev"), InterfaceDevice("h2d1", "inner dev"),
                      InterfaceDevice("d4", "four")};
    AddController("HC", "ROOT",
                  {ConnectedDevice("d1", u"M", u"P"), ConnectedDevice("d2", u"M", u"P"), HubPort("h1", "HUB1"),
                   ConnectedDevice("d4", u"M", u"P"), FakeUsbPort{}});
    bus.hubs["HUB1"].ports = {ConnectedDevice("h1d1", u"M", u"P"), HubPort("h2", "HUB2")};
    bus.hubs["HUB2"].ports = {ConnectedDevice("h2d1", u"M", u"P")};

    // Connected: d1, d2, hub1, d4 on the root; h1d1, hub2 on hub 1; h2d1 on hub 2.
    EXPECT_EQ(Build(), 7u);
    EXPECT_EQ(DeviceKeys(), (std::vector<std::string>{"d1", "d2", "h1d1", "h2d1", "d4", "-"}));
    ASSERT_EQ(tree.externalHubs.size(), 2u);
    EXPECT_EQ(tree.externalHubs[0]->hubName, "HUB2");
    EXPECT_EQ(tree.externalHubs[1]->hubName, "HUB1");
    EXPECT_EQ(tree.externalHubs[1]->kind, NODE_EXTERNAL_HUB);
    ASSERT_TRUE(tree.externalHubs[1]->port.has_value());
    EXPECT_EQ(tree.rootHubs.size(), 1u);
    EXPECT_EQ(records.size(), 5u);
}

TEST_F(UsbWalk, PortsThatHoldNothingOrFailedAreRecordedButNotCounted) {
    FakeUsbPort failed = ConnectedDevice("bad", u"M", u"P");
    failed.status = DEVICE_FAILED_ENUMERATION;
    bus.interfaces = {InterfaceDevice("bad", "failed device")};
    AddController("HC", "ROOT", {FakeUsbPort{}, failed});
    EXPECT_EQ(Build(), 0u);
    ASSERT_EQ(tree.devices.size(), 2u);
    EXPECT_EQ(tree.devices[0]->port.ConnectionStatus(), NO_DEVICE_CONNECTED);
    EXPECT_EQ(tree.devices[0]->interfaceEntry, nullptr);
    EXPECT_FALSE(tree.devices[0]->port.configurationRequest);
    // The failed device is looked up by its driver key but gets no descriptors.
    ASSERT_NE(tree.devices[1]->interfaceEntry, nullptr);
    EXPECT_FALSE(tree.devices[1]->port.configurationRequest);
    EXPECT_FALSE(tree.devices[1]->port.strings);
    EXPECT_TRUE(records.empty());
}

TEST_F(UsbWalk, RootHubWithoutPortsIsListed) {
    AddController("HC", "ROOT", {});
    EXPECT_EQ(Build(), 0u);
    EXPECT_EQ(tree.rootHubs.size(), 1u);
    EXPECT_TRUE(tree.devices.empty());
}

TEST_F(UsbWalk, OlderConnectionQueryStandsInWhenTheNewOneFails) {
    FakeUsbPort device = ConnectedDevice("k", u"Quarnel Pty Ltd", u"Probe", 0x1FC9, 0x0132);
    device.exQueryFails = true;
    device.lowSpeed = true;
    AddController("HC", "ROOT", {device});
    EXPECT_EQ(Build(), 1u);
    ASSERT_EQ(tree.devices.size(), 1u);
    EXPECT_EQ(tree.devices[0]->port.connectionInfo[CONNECTION_INFO_SPEED], 0);  // low speed
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].vendorId, 0x1FC9);
    EXPECT_EQ(records[0].productId, 0x0132);
    EXPECT_EQ(records[0].manufacturer, "Quarnel Pty Ltd");

    // Neither query answering: nothing recorded for that port.
    UsbTree other;
    bus.hubs["ROOT"].ports[0].legacyQueryFails = true;
    BuildUsbTree(other, bus);
    EXPECT_TRUE(other.devices.empty());
    ReleaseUsbTree(other, bus);
}

TEST_F(UsbWalk, StringsNeedAConfigurationDescriptorAndAStringIndex) {
    FakeUsbPort noConfig = ConnectedDevice("a", u"Quarnel Pty Ltd", u"Probe");
    noConfig.configuration.clear();
    FakeUsbPort noIndexes = ConnectedDevice("b", u"Quarnel Pty Ltd", u"Probe");
    noIndexes.deviceDescriptor[14] = 0;
    noIndexes.deviceDescriptor[15] = 0;
    FakeUsbPort badTotal = ConnectedDevice("c", u"Quarnel Pty Ltd", u"Probe");
    badTotal.configuration[2] = 4;  // wTotalLength below 9
    AddController("HC", "ROOT", {noConfig, noIndexes, badTotal});
    EXPECT_EQ(Build(), 3u);
    for (const auto& node : tree.devices) EXPECT_FALSE(node->port.strings);
    for (const auto& record : records) EXPECT_EQ(record.manufacturer, "");
}

struct StringCase {
    const char* name;
    std::vector<uint8_t> manufacturerAnswer;  // what the device returns for index 1
    std::string expected;
};

void PrintTo(const StringCase& c, std::ostream* out) { *out << c.name; }

class StringDescriptorChecks : public UsbWalk, public ::testing::WithParamInterface<StringCase> {};

TEST_P(StringDescriptorChecks, DropAnswersThatAreNotWellFormed) {
    FakeUsbPort device = ConnectedDevice("k", u"unused", u"Probe");
    device.strings[{1, 0x0409}] = GetParam().manufacturerAnswer;
    AddController("HC", "ROOT", {device});
    Build();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].manufacturer, GetParam().expected);
    EXPECT_EQ(records[0].product, "Probe");
}

std::vector<uint8_t> WithByte(std::vector<uint8_t> bytes, size_t at, uint8_t value) {
    bytes[at] = value;
    return bytes;
}

// A descriptor of odd length whose bLength agrees with what arrives.
std::vector<uint8_t> OddLength() {
    std::vector<uint8_t> bytes = StringDescriptor(u"Quarnel");
    bytes.resize(15);
    bytes[0] = 15;
    return bytes;
}

// Narrow text is UTF-8 on Linux and the ANSI code page on Windows (the tests run under code
// page 1252, which has the umlaut but no ideographs; those become the default character).
#ifdef _WIN32
constexpr const char* NON_ASCII_NARROW = "K\xf6ln ??";
#else
constexpr const char* NON_ASCII_NARROW = "K\xc3\xb6ln \xe6\x9d\xb1\xe4\xba\xac";
#endif

INSTANTIATE_TEST_SUITE_P(
    Usb, StringDescriptorChecks,
    ::testing::Values(StringCase{"WellFormed", StringDescriptor(u"Quarnel Pty Ltd"), "Quarnel Pty Ltd"},
                      StringCase{"OddLength", OddLength(), ""},
                      StringCase{"NotAStringDescriptor", WithByte(StringDescriptor(u"Quarnel"), 1, 2), ""},
                      StringCase{"LengthDisagreesWithTheBytesReturned", WithByte(StringDescriptor(u"Quarnel"), 0, 12),
                                 ""},
                      StringCase{"NoCharacters", StringDescriptor(u""), ""},
                      StringCase{"EmbeddedNulEndsTheText", StringDescriptor(std::u16string(u"Qu\0rnel", 7)), "Qu"},
                      StringCase{"NonAsciiText", StringDescriptor(u"K\u00f6ln \u6771\u4eac"), NON_ASCII_NARROW}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(UsbWalk, LanguageTableDecidesWhichStringsAreFetched) {
    FakeUsbPort noTable = ConnectedDevice("a", u"Quarnel Pty Ltd", u"Probe");
    noTable.strings.erase({0, 0});
    FakeUsbPort emptyTable = ConnectedDevice("b", u"Quarnel Pty Ltd", u"Probe");
    emptyTable.strings[{0, 0}] = LanguageTable({});
    FakeUsbPort twoLanguages = ConnectedDevice("c", u"Quarnel Pty Ltd", u"Probe");
    twoLanguages.strings[{0, 0}] = LanguageTable({0x0407, 0x0409});
    twoLanguages.strings[{1, 0x0407}] = StringDescriptor(u"Quarnel GmbH");
    twoLanguages.strings[{2, 0x0407}] = StringDescriptor(u"Sonde");
    FakeUsbPort sameIndex = ConnectedDevice("d", u"Same Text", u"unused");
    sameIndex.deviceDescriptor[15] = 1;
    FakeUsbPort productOnly = ConnectedDevice("e", u"unused", u"Only Product");
    productOnly.deviceDescriptor[14] = 0;
    AddController("HC", "ROOT", {noTable, emptyTable, twoLanguages, sameIndex, productOnly});
    Build();
    ASSERT_EQ(records.size(), 5u);
    EXPECT_FALSE(tree.devices[0]->port.strings);
    EXPECT_EQ(records[0].manufacturer, "");
    ASSERT_TRUE(tree.devices[1]->port.strings);
    EXPECT_EQ(tree.devices[1]->port.strings->size(), 1u);
    EXPECT_EQ(records[1].product, "");
    EXPECT_EQ(records[2].manufacturer, "Quarnel GmbH");
    EXPECT_EQ(records[2].product, "Sonde");
    EXPECT_EQ(tree.devices[2]->port.strings->size(), 5u);  // table and two strings in two languages
    EXPECT_EQ(records[3].manufacturer, "Same Text");
    EXPECT_EQ(records[3].product, "Same Text");
    EXPECT_EQ(records[4].manufacturer, "");
    EXPECT_EQ(records[4].product, "Only Product");
}

TEST_F(UsbWalk, SerialNumberIsAskedForLikeTheOtherStrings) {
    FakeUsbPort withSerial = ConnectedDevice("a", u"Quarnel Pty Ltd", u"Probe");
    withSerial.deviceDescriptor[DEVICE_DESCRIPTOR_SERIAL_NUMBER_INDEX] = 3;
    withSerial.strings[{3, 0x0409}] = StringDescriptor(u"QN0001");
    FakeUsbPort serialOnly = withSerial;
    serialOnly.deviceDescriptor[DEVICE_DESCRIPTOR_MANUFACTURER_INDEX] = 0;
    serialOnly.deviceDescriptor[DEVICE_DESCRIPTOR_PRODUCT_INDEX] = 0;
    serialOnly.strings[{3, 0x0409}] = StringDescriptor(u"QN0002");
    FakeUsbPort noIndex = withSerial;  // the device has the string but does not name it
    noIndex.deviceDescriptor[DEVICE_DESCRIPTOR_SERIAL_NUMBER_INDEX] = 0;
    FakeUsbPort unanswered = withSerial;
    unanswered.strings.erase({3, 0x0409});
    AddController("HC", "ROOT", {withSerial, serialOnly, noIndex, unanswered});
    Build();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].serialNumber, "QN0001");
    EXPECT_EQ(records[0].manufacturer, "Quarnel Pty Ltd");
    EXPECT_EQ(records[1].serialNumber, "QN0002");
    EXPECT_EQ(records[2].serialNumber, "");
    EXPECT_EQ(records[3].serialNumber, "");
    EXPECT_EQ(records[3].product, "Probe");
}

// Windows numbers no buses: a bus takes its controller's place in the system's list, so one
// controller that cannot be opened does not renumber the others.
TEST_F(UsbWalk, LocationIsTheBusThenThePortAtEachHub) {
    AddController("HC-A", "ROOT-A", {ConnectedDevice("d1", u"M", u"P"), HubPort("h1", "HUB1"), FakeUsbPort{}});
    bus.hubs["HUB1"].ports = {ConnectedDevice("h1d1", u"M", u"P"), FakeUsbPort{}, HubPort("h2", "HUB2")};
    bus.hubs["HUB2"].ports = {FakeUsbPort{}, FakeUsbPort{}, FakeUsbPort{}, ConnectedDevice("h2d4", u"M", u"P")};
    bus.controllers.push_back({"HC-B", "ROOT-B", false});
    AddController("HC-C", "ROOT-C", {FakeUsbPort{}, ConnectedDevice("c2", u"M", u"P")});
    Build();
    std::vector<std::string> locations;
    for (const UsbDeviceRecord& record : records) locations.push_back(record.location);
    EXPECT_EQ(locations, (std::vector<std::string>{"1-1", "1-2.1", "1-2.3.4", "3-2"}));
}

TEST_F(UsbWalk, DeviceNameComesFromTheMatchingInterface) {
    bus.interfaces = {InterfaceDevice("Key-A", "Quarnel Debug Probe (COM65)"),
                      InterfaceDevice("key-b", std::nullopt, "USB Composite Device"),
                      InterfaceDevice("key-c", std::string(300, 'n'))};
    AddController("HC", "ROOT",
                  {ConnectedDevice("KEY-a", u"M", u"P"), ConnectedDevice("key-b", u"M", u"P"),
                   ConnectedDevice("key-c", u"M", u"P"), ConnectedDevice("key-z", u"M", u"P")});
    Build();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].deviceName, "Quarnel Debug Probe (COM65)");  // keys match without regard to case
    EXPECT_EQ(records[1].deviceName, "USB Composite Device");
    EXPECT_EQ(records[2].deviceName, std::string(255, 'n'));
    EXPECT_EQ(records[3].deviceName, "");
}

TEST_F(UsbWalk, SnapshotEndsAtADeviceWithoutDriverKey) {
    UsbInterfaceDevice keyless = InterfaceDevice("x", "keyless");
    keyless.driverKey.reset();
    bus.interfaces = {InterfaceDevice("a", "first"), std::nullopt /* fails: skipped */, keyless,
                      InterfaceDevice("b", "after")};
    AddController("HC", "ROOT", {ConnectedDevice("a", u"M", u"P"), ConnectedDevice("b", u"M", u"P")});
    Build();
    ASSERT_EQ(tree.deviceInterfaces.entries.size(), 1u);
    EXPECT_EQ(records[0].deviceName, "first");
    EXPECT_EQ(records[1].deviceName, "");
}

TEST_F(UsbWalk, NothingConnectedEmptiesEarlierRecords) {
    records.push_back(UsbDeviceRecord{});
    AddController("HC", "ROOT", {FakeUsbPort{}});
    EXPECT_EQ(Build(), 0u);
    EXPECT_TRUE(records.empty());
}

TEST_F(UsbWalk, OverlongNamesCountAsNotRead) {
    AddController("HC", std::string(256, 'R'), {ConnectedDevice("k", u"M", u"P")});
    FakeUsbPort hub = HubPort("h", std::string(300, 'H'));
    AddController("HC2", "ROOT2", {hub});
    bus.hubs[std::string(300, 'H')].ports = {ConnectedDevice("k2", u"M", u"P")};
    Build();
    EXPECT_EQ(tree.hostControllers.size(), 2u);
    EXPECT_EQ(tree.rootHubs.size(), 1u);  // the first controller's hub name is too long
    EXPECT_TRUE(tree.externalHubs.empty());
    EXPECT_TRUE(tree.devices.empty());
}

}  // namespace
}  // namespace tolvane::testing

// The Windows discovery sources over recorded answers: what SetupAPI and the USB stack leave
// in their buffers, laid out as Windows lays them out, turned into port entries, tree nodes,
// device records and, at the end, the port list. What Wine cannot show (hubs, devices, the
// Ports class with real ports) is shown here.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "discovery/com_port_combo.h"
#include "discovery/win32/port_enumeration.h"
#include "discovery/win32/setupapi_answers.h"
#include "discovery/win32/setupapi_port_source.h"
#include "discovery/sorted_list_model.h"
#include "discovery/win32/usb_identification.h"
#include "discovery/win32/usb_le.h"
#include "discovery/win32/usb_source.h"
#include "discovery/win32/usb_tree.h"
#include "discovery/win32/win32_usb_host_source.h"
#include "discovery/win32/windows_port_list.h"
#include "tests/windows/discovery_recorded_system.h"

namespace tolvane::testing {
namespace {

// ---- Decoding of SetupAPI's byte answers ---------------------------------------------------

struct TextCase {
    const char* what;
    std::string hex;
    size_t size;  // the size the answer reports
    std::optional<std::string> expected;
};

TEST(SetupApiAnswers, RegistryPropertyText) {
    const std::vector<TextCase> cases = {
        {"REG_SZ with its NUL", "55 53 42 00", 4, "USB"},
        {"REG_MULTI_SZ: the first string", "41 42 00 43 44 00 00", 7, "AB"},
        {"no NUL: ends with the answer", "43 4F 4D 33", 4, "COM3"},
        {"odd length, no NUL", "55 53 42", 3, "USB"},
        {"reported size shorter than the bytes", "41 42 43 44 00", 2, "AB"},
        {"NUL first: an empty text", "00 41 42", 3, ""},
        {"ANSI bytes pass unchanged", "C4 E9 00", 3, "\xC4\xE9"},
        {"empty answer", "", 0, std::nullopt},
    };
    for (const TextCase& c : cases) {
        const std::vector<uint8_t> bytes = Hex(c.hex);
        ASSERT_LE(c.size, bytes.size()) << c.what;
        EXPECT_EQ(RegistryPropertyText(bytes.data(), c.size), c.expected) << c.what;
    }
}

TEST(SetupApiAnswers, InterfaceDetailPath) {
    const std::vector<TextCase> cases = {
        {"cbSize then the path and its NUL", "08 00 00 00 5C 5C 3F 5C 75 73 62 00", 12, "\\\\?\\usb"},
        {"padding after the NUL is not read", "08 00 00 00 41 00 42 43", 8, "A"},
        {"no NUL: ends with the answer", "08 00 00 00 41 42", 6, "AB"},
        {"the fixed part alone: an empty path", "08 00 00 00", 4, ""},
        {"shorter than cbSize", "08 00 00", 3, std::nullopt},
        {"nothing", "", 0, std::nullopt},
    };
    for (const TextCase& c : cases) {
        const std::vector<uint8_t> bytes = Hex(c.hex);
        EXPECT_EQ(InterfaceDetailPath(bytes.data(), c.size), c.expected) << c.what;
    }
}

// ---- A recorded machine ----------------------------------------------------------------------

constexpr char kHostControllerPath[] =
    "\\\\?\\pci#ven_8086&dev_a36d&subsys_85dc1043&rev_10#3&11583659&0&a0#{3abf6f2d-71c4-462a-8a92-1e6861e6af27}";
constexpr char16_t kRootHub[] = u"USB#ROOT_HUB30#4&2d4d8d8e&0&0#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
constexpr char16_t kExternalHub[] = u"USB#VID_05E3&PID_0608#5&1a2b3c4d&0&3#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
constexpr char kUsbClassKey[] = "{36fc9e60-c465-11cf-8056-444553540000}\\";

std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

RecordedProperty Text(const std::string& text, DWORD type = REG_SZ) { return {type, Sz(text), std::nullopt}; }
RecordedProperty Bytes(const std::string& hex, DWORD type = REG_SZ) { return {type, Hex(hex), std::nullopt}; }

RecordedDevice SerialPort(const std::string& friendlyName, const std::string& service, const std::string& portName) {
    RecordedDevice device;
    device.registry[SPDRP_FRIENDLYNAME] = Text(friendlyName);
    device.registry[SPDRP_SERVICE] = Text(service);
    device.portName = Text(portName);
    return device;
}

RecordedDevice UsbDevice(std::optional<std::string> friendlyName, std::optional<RecordedProperty> description,
                         std::optional<std::string> driverKey, const std::string& path) {
    RecordedDevice device;
    if (friendlyName) device.registry[SPDRP_FRIENDLYNAME] = Text(*friendlyName);
    if (description) device.registry[SPDRP_DEVICEDESC] = *description;
    if (driverKey) device.registry[SPDRP_DRIVER] = Text(*driverKey);
    device.interfacePath = path;
    return device;
}

// Hub descriptors inside USB_NODE_INFORMATION (76 bytes): NodeType UsbHub, then bLength 9,
// type 0x29, the port count, characteristics, power-on time, current; the rest zero.
const std::vector<uint8_t> kRootHubInformation = Record("00000000 09 29 04 a900 0a 00", 76);
const std::vector<uint8_t> kExternalHubInformation = Record("00000000 09 29 02 e000 32 64", 76);

// USB_NODE_CONNECTION_INFORMATION_EX answers: port, device descriptor (18), configuration,
// speed, hub, address, open pipes, status, then the pipes (endpoint descriptor, offset).
const std::string kQuarnelConnection =
    "01000000"
    "12 01 0002 02 00 00 40 1f3a 0101 0001 01 02 03 01"
    "01 02 00 0500 02000000 01000000"
    "07 05 81 02 0002 00 00000000"
    "07 05 02 02 0002 00 00000000";
const std::string kEmptyConnection = "02000000" + std::string(36, '0') + "00 00 00 0000 00000000 00000000";
const std::string kHubConnection =
    "03000000"
    "12 01 0002 09 00 02 40 e305 0806 6085 00 01 00 01"
    "01 02 01 0600 01000000 01000000"
    "07 05 81 03 0100 0c 00000000";
const std::string kFailedConnection = "04000000" + std::string(36, '0') + "00 00 00 0000 00000000 02000000";
const std::string kFtdiConnection =
    "01000000"
    "12 01 0002 00 00 00 08 0304 0160 0006 01 02 03 01"
    "01 01 00 0700 02000000 01000000"
    "07 05 81 02 4000 00 00000000"
    "07 05 02 02 4000 00 00000000";
// Only the older USB_NODE_CONNECTION_INFORMATION answers for this port; byte 23 is LowSpeed.
const std::string kMouseLegacyConnection =
    "02000000"
    "12 01 1001 00 00 00 08 6d04 77c0 0001 00 02 00 01"
    "01 01 00 0800 01000000 01000000"
    "07 05 81 03 0400 0a 00000000";

// Configuration descriptor sets (wTotalLength at bytes 2-3).
const std::string kCdcConfiguration =
    "09 02 2000 01 01 00 80 32"
    "09 04 00 00 02 0a 00 00 00"
    "07 05 81 02 4000 00"
    "07 05 02 02 4000 00";
const std::string kHubConfiguration =
    "09 02 1900 01 01 00 e0 32"
    "09 04 00 00 01 09 00 00 00"
    "07 05 81 03 0100 0c";
const std::string kFtdiConfiguration =
    "09 02 2000 01 01 00 a0 2d"
    "09 04 00 00 02 ff ff ff 02"
    "07 05 81 02 4000 00"
    "07 05 02 02 4000 00";

// String descriptors: bLength, type 3, UTF-16LE.
const std::string kEnglish = "04 03 0904";
const std::string kEnglishGerman = "06 03 0904 0704";
const std::string kQuarnelPtyLtd = "20 03 5100 7500 6100 7200 6e00 6500 6c00 2000 5000 7400 7900 2000 4c00 7400 6400";
const std::string kDebugProbe = "18 03 4400 6500 6200 7500 6700 2000 5000 7200 6f00 6200 6500";
const std::string kUsb20Hub = "16 03 5500 5300 4200 3200 2e00 3000 2000 4800 7500 6200";
const std::string kFtdi = "0a 03 4600 5400 4400 4900";
const std::string kFtdiGerman = "10 03 4600 5400 4400 4900 2000 4700 6d00";
const std::string kQn000123 = "12 03 5100 4e00 3000 3000 3000 3100 3200 3300";
const std::string kFt232r = "20 03 4600 5400 3200 3300 3200 5200 2000 5500 5300 4200 2000 5500 4100 5200 5400";

void AnswerConfiguration(RecordedDeviceFile& hub, uint32_t port, const std::string& configuration) {
    hub.answers[Ioctl(USB_QUERY_DESCRIPTOR_FROM_CONNECTION, port, 0x0200, 0)] = {
        DescriptorAnswer(port, 0x0200, 0, configuration)};
}
void AnswerString(RecordedDeviceFile& hub, uint32_t port, uint8_t index, uint16_t language, const std::string& hex) {
    const auto value = static_cast<uint16_t>(0x0300 | index);
    hub.answers[Ioctl(USB_QUERY_DESCRIPTOR_FROM_CONNECTION, port, value, language)] = {
        DescriptorAnswer(port, value, language, hex)};
}

// One host controller. Its root hub has four ports: 1 the maker's debug probe (COM3), 2
// empty, 3 a two-port hub, 4 a device that failed enumeration. The hub holds an FTDI serial
// converter (COM4) and a low-speed mouse that answers only the older connection query and
// whose configuration descriptor cannot be read. COM1 is a motherboard port, LPT1 a printer
// port.
void RecordMachine(RecordedSystem& machine) {
    RecordedClass comPorts{GUID_COMPORT_INTERFACE, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE, {}, ERROR_NO_MORE_ITEMS};
    comPorts.devices = {SerialPort("USB Serial Device (COM3)", "usbser", "COM3")};
    RecordedClass portsClass{GUID_PORTS_SETUP_CLASS, DIGCF_PRESENT, {}, ERROR_NO_MORE_ITEMS};
    portsClass.devices = {
        SerialPort("Communications Port (COM1)", "Serial", "COM1"),
        SerialPort("USB Serial Device (COM3)", "usbser", "COM3"),
        SerialPort("USB Serial Port (COM4)", "FTSER2K", "COM4"),
        SerialPort("ECP Printer Port (LPT1)", "Parport", "LPT1"),
    };

    RecordedClass usbDevices{GUID_USB_DEVICE_INTERFACE, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE, {}, ERROR_NO_MORE_ITEMS};
    usbDevices.devices = {
        // The description without its NUL, and the driver key in other letter case than the hub
        // reports it.
        UsbDevice("USB Serial Device (COM3)", Bytes("55 53 42 20 53 65 72 69 61 6c 20 44 65 76 69 63 65"),
                  "{36FC9E60-C465-11CF-8056-444553540000}\\0012",
                  "\\\\?\\usb#vid_3a1f&pid_0101#qn000123#{a5dcbf10-6530-11d2-901f-00c04fb951ed}"),
        UsbDevice(std::nullopt, Text("Generic USB Hub"), std::string(kUsbClassKey) + "0013",
                  "\\\\?\\usb#vid_05e3&pid_0608#5&1a2b3c4d&0&3#{a5dcbf10-6530-11d2-901f-00c04fb951ed}"),
        UsbDevice(std::nullopt, RecordedProperty{REG_MULTI_SZ, Sz("USB Serial Converter") + Sz(""), std::nullopt},
                  std::string(kUsbClassKey) + "0014",
                  "\\\\?\\usb#vid_0403&pid_6001#a10k5xyz#{a5dcbf10-6530-11d2-901f-00c04fb951ed}"),
    };
    RecordedDevice unreadable;
    unreadable.enumError = ERROR_INVALID_DATA;  // this index only; the next ends the set
    usbDevices.devices.push_back(unreadable);

    RecordedClass controllers{
        GUID_USB_HOST_CONTROLLER_INTERFACE, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE, {}, ERROR_NO_MORE_ITEMS};
    RecordedDevice controller;
    controller.interfacePath = kHostControllerPath;
    controllers.devices = {controller};
    machine.classes = {comPorts, portsClass, usbDevices, controllers};

    RecordedDeviceFile& hc = machine.files[kHostControllerPath];
    hc.answers[Ioctl(USB_QUERY_HCD_DRIVERKEY_NAME)] = {
        ControllerNameAnswer(u"{36fc9e60-c465-11cf-8056-444553540000}\\0000")};
    hc.answers[Ioctl(USB_QUERY_ROOT_HUB_NAME)] = {ControllerNameAnswer(kRootHub)};

    RecordedDeviceFile& root = machine.files["\\\\.\\" + Narrow(kRootHub)];
    root.answers[Ioctl(USB_QUERY_NODE_INFORMATION)] = {kRootHubInformation};
    root.answers[Ioctl(USB_QUERY_CONNECTION_INFORMATION_EX, 1)] = {Hex(kQuarnelConnection)};
    root.answers[Ioctl(USB_QUERY_CONNECTION_INFORMATION_EX, 2)] = {Hex(kEmptyConnection)};
    root.answers[Ioctl(USB_QUERY_CONNECTION_INFORMATION_EX, 3)] = {Hex(kHubConnection)};
    root.answers[Ioctl(USB_QUERY_CONNECTION_INFORMATION_EX, 4)] = {Hex(kFailedConnection)};
    root.answers[Ioctl(USB_QUERY_CONNECTION_DRIVERKEY_NAME, 1)] = {
        PortNameAnswer(1, Wide(std::string(kUsbClassKey) + "0012"))};
    root.answers[Ioctl(USB_QUERY_CONNECTION_DRIVERKEY_NAME, 3)] = {
        PortNameAnswer(3, Wide(std::string(kUsbClassKey) + "0013"))};
    root.answers[Ioctl(USB_QUERY_CONNECTION_NAME, 3)] = {PortNameAnswer(3, kExternalHub)};
    AnswerConfiguration(root, 1, kCdcConfiguration);
    AnswerString(root, 1, 0, 0, kEnglish);
    AnswerString(root, 1, 1, 0x0409, kQuarnelPtyLtd);
    AnswerString(root, 1, 2, 0x0409, kDebugProbe);
    AnswerString(root, 1, 3, 0x0409, kQn000123);
    AnswerConfiguration(root, 3, kHubConfiguration);
    AnswerString(root, 3, 0, 0, kEnglish);
    AnswerString(root, 3, 1, 0x0409, kUsb20Hub);

    RecordedDeviceFile& hub = machine.files["\\\\.\\" + Narrow(kExternalHub)];
    hub.answers[Ioctl(USB_QUERY_NODE_INFORMATION)] = {kExternalHubInformation};
    hub.answers[Ioctl(USB_QUERY_CONNECTION_INFORMATION_EX, 1)] = {Hex(kFtdiConnection)};
    hub.answers[Ioctl(USB_QUERY_CONNECTION_INFORMATION, 2)] = {Hex(kMouseLegacyConnection)};
    hub.answers[Ioctl(USB_QUERY_CONNECTION_DRIVERKEY_NAME, 1)] = {
        PortNameAnswer(1, Wide(std::string(kUsbClassKey) + "0014"))};
    hub.answers[Ioctl(USB_QUERY_CONNECTION_DRIVERKEY_NAME, 2)] = {
        PortNameAnswer(2, Wide(std::string(kUsbClassKey) + "0015"))};
    AnswerConfiguration(hub, 1, kFtdiConfiguration);
    AnswerString(hub, 1, 0, 0, kEnglishGerman);
    AnswerString(hub, 1, 1, 0x0409, kFtdi);
    AnswerString(hub, 1, 1, 0x0407, kFtdiGerman);
    AnswerString(hub, 1, 2, 0x0409, kFt232r);
    AnswerString(hub, 2, 0, 0, kEnglish);
    AnswerString(hub, 2, 2, 0x0409, kDebugProbe);  // never asked: no configuration descriptor
}

class RecordedMachine : public ::testing::Test {
protected:
    RecordedSystem machine;

    void SetUp() override { RecordMachine(machine); }
    void TearDown() override {
        EXPECT_EQ(machine.openSets, 0) << "device information sets left open";
        EXPECT_EQ(machine.openHandles, 0) << "device handles left open";
    }

    std::vector<UsbDeviceRecord> CollectDevices(UsbTree& tree) {
        Win32UsbHostSource usb(machine.Calls());
        BuildUsbTree(tree, usb);
        std::vector<UsbDeviceRecord> records;
        CollectUsbDevices(tree, records);
        ReleaseUsbTree(tree, usb);
        return records;
    }

    std::vector<std::pair<std::string, uint32_t>> ListPorts(int filterMaker, int* selected) {
        SetupApiPortSource ports(machine.Calls());
        Win32UsbHostSource usb(machine.Calls());
        SortedListModel model;
        WindowsPortList system(ports, usb);
        CComPortCombo combo(model, system, [] {});
        combo.m_filterMaker = filterMaker;
        EXPECT_TRUE(combo.Refresh(-1));
        std::vector<std::pair<std::string, uint32_t>> entries;
        for (int i = 0; i < model.Count(); ++i) entries.emplace_back(model.Text(i), model.GetItemData(i));
        *selected = model.GetCurSel();
        return entries;
    }
};

TEST_F(RecordedMachine, PortListShowsTheMakersProbe) {
    int selected = -1;
    const auto entries = ListPorts(1, &selected);
    const std::vector<std::pair<std::string, uint32_t>> expected = {
        {"<None>", 0}, {"Quarnel Debug Port (COM3)", 0x10003},  // usbser is not the Serial service
    };
    EXPECT_EQ(entries, expected);
    EXPECT_EQ(selected, 1);
}

TEST_F(RecordedMachine, PortListWithoutFilterShowsEveryComPortOnce) {
    int selected = -1;
    const auto entries = ListPorts(0, &selected);
    const std::vector<std::pair<std::string, uint32_t>> expected = {
        {"<None>", 0},
        {"Communications Port (COM1)", 1},
        {"USB Serial Device (COM3)", 0x10003},
        {"USB Serial Port (COM4)", 0x10004},
    };
    EXPECT_EQ(entries, expected);
    EXPECT_EQ(selected, 0);
}

TEST_F(RecordedMachine, DevicesCollectedFromTheHubsAnswers) {
    UsbTree tree;
    const std::vector<UsbDeviceRecord> records = CollectDevices(tree);
    ASSERT_EQ(records.size(), 3u);
    // The probe: strings in the device's only language; its interface's friendly name, matched
    // by a driver key that differs in letter case.
    EXPECT_EQ(records[0].vendorId, 0x3A1F);
    EXPECT_EQ(records[0].productId, 0x0101);
    EXPECT_EQ(records[0].manufacturer, "Quarnel Pty Ltd");
    EXPECT_EQ(records[0].product, "Debug Probe");
    EXPECT_EQ(records[0].deviceName, "USB Serial Device (COM3)");
    // Bus 1: the first controller in the list.
    EXPECT_EQ(records[0].serialNumber, "QN000123");
    EXPECT_EQ(records[0].location, "1-1");
    // Behind the external hub: the first of two languages; the first string of a multi-string
    // description.
    EXPECT_EQ(records[1].vendorId, 0x0403);
    EXPECT_EQ(records[1].productId, 0x6001);
    EXPECT_EQ(records[1].manufacturer, "FTDI");
    EXPECT_EQ(records[1].product, "FT232R USB UART");
    EXPECT_EQ(records[1].deviceName, "USB Serial Converter");
    EXPECT_EQ(records[1].serialNumber, "");  // named by the device, not answered
    EXPECT_EQ(records[1].location, "1-3.1");
    // The mouse: no configuration descriptor, so no strings; no interface entry.
    EXPECT_EQ(records[2].vendorId, 0x046D);
    EXPECT_EQ(records[2].productId, 0xC077);
    EXPECT_EQ(records[2].manufacturer, "");
    EXPECT_EQ(records[2].product, "");
    EXPECT_EQ(records[2].deviceName, "");
    EXPECT_EQ(records[2].location, "1-3.2");
}

TEST_F(RecordedMachine, TreeHoldsWhatTheWalkFound) {
    Win32UsbHostSource usb(machine.Calls());
    UsbTree tree;
    EXPECT_EQ(BuildUsbTree(tree, usb), 4u);  // probe, hub, converter, mouse
    ASSERT_EQ(tree.hostControllers.size(), 1u);
    EXPECT_EQ(tree.hostControllers[0]->driverKeyName, "{36fc9e60-c465-11cf-8056-444553540000}\\0000");
    ASSERT_EQ(tree.rootHubs.size(), 1u);
    EXPECT_EQ(tree.rootHubs[0]->hubName, Narrow(kRootHub));
    EXPECT_EQ(tree.rootHubs[0]->nodeInformation[NODE_INFO_NUMBER_OF_PORTS], 4);
    ASSERT_EQ(tree.externalHubs.size(), 1u);
    EXPECT_EQ(tree.externalHubs[0]->hubName, Narrow(kExternalHub));
    ASSERT_TRUE(tree.externalHubs[0]->port.has_value());
    EXPECT_EQ(GetLE16(tree.externalHubs[0]->port->DeviceDescriptor() + DEVICE_DESCRIPTOR_VENDOR), 0x05E3);

    // Root ports 1 and 2, the hub's ports 1 and 2 at the place of root port 3, then root port 4.
    std::vector<uint32_t> ports;
    for (const auto& device : tree.devices) ports.push_back(GetLE32(device->port.connectionInfo.data()));
    EXPECT_EQ(ports, (std::vector<uint32_t>{1, 2, 1, 2, 4}));
    // The mouse's older record, converted: LowSpeed set becomes the low speed value 0.
    EXPECT_EQ(tree.devices[3]->port.connectionInfo[CONNECTION_INFO_SPEED], 0);
    EXPECT_EQ(tree.devices[3]->port.ConnectionStatus(), DEVICE_CONNECTED);
    EXPECT_EQ(tree.devices[4]->port.ConnectionStatus(), DEVICE_FAILED_ENUMERATION);

    // The snapshot went past the device whose index could not be read and ended at the next.
    ASSERT_EQ(tree.deviceInterfaces.entries.size(), 3u);
    EXPECT_EQ(tree.deviceInterfaces.entries[0]->deviceDescription, "USB Serial Device");
    EXPECT_EQ(tree.deviceInterfaces.entries[0]->devicePath,
              "\\\\?\\usb#vid_3a1f&pid_0101#qn000123#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
    EXPECT_FALSE(tree.deviceInterfaces.entries[1]->friendlyName.has_value());
    ReleaseUsbTree(tree, usb);
}

// The requests of one controller and of the probe's port, as the stack sees them: the sizes
// of the records, the name queries asked twice, no input buffer for the root hub name.
TEST_F(RecordedMachine, RequestsCarryTheRecordSizes) {
    UsbTree tree;
    CollectDevices(tree);
    const std::string hc = kHostControllerPath;
    const std::string root = "\\\\.\\" + Narrow(kRootHub);
    const auto hcdKey = 4 + 2 * (std::char_traits<char>::length("{36fc9e60-c465-11cf-8056-444553540000}\\0000") + 1);
    const auto rootName = 4 + 2 * (std::char_traits<char16_t>::length(kRootHub) + 1);
    const auto portKey = 8 + 2 * (std::char_traits<char>::length(kUsbClassKey) + 4 + 1);
    const std::vector<IoctlCall> expected = {
        {hc, USB_QUERY_HCD_DRIVERKEY_NAME, 0, 6, 6},
        {hc, USB_QUERY_HCD_DRIVERKEY_NAME, 0, uint32_t(hcdKey), uint32_t(hcdKey)},
        {hc, USB_QUERY_ROOT_HUB_NAME, 0, 0, 6},
        {hc, USB_QUERY_ROOT_HUB_NAME, 0, 0, uint32_t(rootName)},
        {root, USB_QUERY_NODE_INFORMATION, 0, 76, 76},
        {root, USB_QUERY_CONNECTION_INFORMATION_EX, 1, 365, 365},
        {root, USB_QUERY_CONNECTION_DRIVERKEY_NAME, 1, 10, 10},
        {root, USB_QUERY_CONNECTION_DRIVERKEY_NAME, 1, uint32_t(portKey), uint32_t(portKey)},
        {root, USB_QUERY_DESCRIPTOR_FROM_CONNECTION, 1, 21, 21},
        {root, USB_QUERY_DESCRIPTOR_FROM_CONNECTION, 1, 12 + 32, 12 + 32},
        {root, USB_QUERY_DESCRIPTOR_FROM_CONNECTION, 1, 267, 267},
        {root, USB_QUERY_DESCRIPTOR_FROM_CONNECTION, 1, 267, 267},
        {root, USB_QUERY_DESCRIPTOR_FROM_CONNECTION, 1, 267, 267},
        {root, USB_QUERY_DESCRIPTOR_FROM_CONNECTION, 1, 267, 267},
        {root, USB_QUERY_CONNECTION_INFORMATION_EX, 2, 365, 365},
    };
    ASSERT_GE(machine.ioctls.size(), expected.size());
    EXPECT_EQ(std::vector<IoctlCall>(machine.ioctls.begin(), machine.ioctls.begin() + expected.size()), expected);
}

// ---- The port source's calls ---------------------------------------------------------------

class RecordedPorts : public ::testing::Test {
protected:
    RecordedSystem machine;

    struct Collector : PortReceiver {
        std::vector<PortEntry> entries;
        void AddPort(PortEntry& entry) override { entries.push_back(entry); }
    };

    // Walks the Ports setup class holding `devices`.
    std::vector<PortEntry> Walk(std::vector<RecordedDevice> devices, bool* completed = nullptr) {
        machine.classes = {{GUID_PORTS_SETUP_CLASS, DIGCF_PRESENT, std::move(devices), ERROR_NO_MORE_ITEMS}};
        SetupApiPortSource source(machine.Calls());
        Collector collector;
        const bool result = EnumeratePorts(collector, source, PortClass::PortsSetupClass);
        if (completed != nullptr) *completed = result;
        EXPECT_EQ(machine.openSets, 0);
        return collector.entries;
    }
};

TEST_F(RecordedPorts, EachClassIsOpenedWithItsFlagsAndPropertiesAreReadIntoTheFixedBuffer) {
    machine.classes = {
        {GUID_COMPORT_INTERFACE,
         DIGCF_PRESENT | DIGCF_DEVICEINTERFACE,
         {SerialPort("A (COM3)", "usbser", "COM3")},
         ERROR_NO_MORE_ITEMS},
        {GUID_PORTS_SETUP_CLASS, DIGCF_PRESENT, {}, ERROR_NO_MORE_ITEMS},
    };
    SetupApiPortSource source(machine.Calls());
    Collector collector;
    EXPECT_TRUE(EnumeratePorts(collector, source, PortClass::ComPortInterface));
    EXPECT_TRUE(EnumeratePorts(collector, source, PortClass::PortsSetupClass));
    const std::vector<std::string> expected = {
        "GetClassDevs {86E0D1E0-8089-11D0-9CE4-08003E301F73} 18",
        "EnumDeviceInfo 0",
        "RegistryProperty 12 1024",
        "RegistryProperty 4 1024",
        "CustomProperty PortName 0 1024",
        "EnumDeviceInfo 1",
        "DestroyDeviceInfoList",
        "GetClassDevs {4D36E978-E325-11CE-BFC1-08002BE10318} 2",
        "EnumDeviceInfo 0",
        "DestroyDeviceInfoList",
    };
    EXPECT_EQ(machine.log, expected);
    ASSERT_EQ(collector.entries.size(), 1u);
    EXPECT_EQ(collector.entries[0].portNumber, 0x10003);
}

struct PropertyCase {
    const char* what;
    std::optional<RecordedProperty> friendlyName;
    std::optional<RecordedProperty> portName;
    bool hasCustomProperty;
    uint32_t propertiesFound;
    std::string expectedPortName;
    int32_t expectedPortNumber;
    std::string expectedFriendlyName;
};

TEST_F(RecordedPorts, PropertyAnswersBecomeEntries) {
    const std::string full(1023, 'x');
    const std::vector<PropertyCase> cases = {
        {"PortName wins over the friendly name", Text("Communications Port (COM3)"), Text("COM12"), true, 0x07, "COM12",
         12, "Communications Port (COM3)"},
        {"no custom property (Wine): the name comes from the friendly name", Text("USB Serial Device (COM7)"),
         Text("COM9"), false, 0x07, "COM7", 7, "USB Serial Device (COM7)"},
        {"PortName without its NUL", Text("X"), Bytes("43 4f 4d 35"), true, 0x07, "COM5", 5, "X"},
        {"PortName as REG_MULTI_SZ: obtained, not taken", Text("Y (COM3)"), Bytes("43 4f 4d 36 00 00", REG_MULTI_SZ),
         true, 0x07, "", -1, "Y (COM3)"},
        {"a friendly name of 1024 bytes fills the buffer", Text(full), std::nullopt, true, 0x06, "", -1, full},
        {"a friendly name of 1025 bytes does not fit", Text(full + "y"), Text("COM2"), true, 0x05, "COM2", 2, ""},
        {"a read that reports more than the buffer holds", RecordedProperty{REG_SZ, Hex("41 42"), 5000}, Text("COM8"),
         true, 0x07, "COM8", 8, "AB"},
    };
    for (const PropertyCase& c : cases) {
        RecordedDevice device;
        if (c.friendlyName) device.registry[SPDRP_FRIENDLYNAME] = *c.friendlyName;
        device.registry[SPDRP_SERVICE] = Text("Serial");
        device.portName = c.portName;
        machine.hasCustomProperty = c.hasCustomProperty;
        const std::vector<PortEntry> entries = Walk({device});
        ASSERT_EQ(entries.size(), 1u) << c.what;
        EXPECT_EQ(entries[0].propertiesFound, c.propertiesFound) << c.what;
        EXPECT_EQ(entries[0].portName, c.expectedPortName) << c.what;
        EXPECT_EQ(entries[0].portNumber, c.expectedPortNumber) << c.what;
        EXPECT_EQ(entries[0].friendlyName, c.expectedFriendlyName) << c.what;
    }
}

TEST_F(RecordedPorts, WalkEndsOnTheSetsErrors) {
    bool completed = false;
    // An error other than ERROR_NO_MORE_ITEMS: the entries so far stay, the walk reports it.
    RecordedDevice broken;
    broken.enumError = ERROR_INVALID_HANDLE;
    EXPECT_EQ(Walk({SerialPort("P (COM1)", "Serial", "COM1"), broken}, &completed).size(), 1u);
    EXPECT_FALSE(completed);
    // An empty class is walked to its end.
    EXPECT_TRUE(Walk({}, &completed).empty());
    EXPECT_TRUE(completed);
    // A class that does not open: nothing, and nothing to destroy.
    machine.classes.clear();
    machine.log.clear();
    SetupApiPortSource source(machine.Calls());
    Collector collector;
    EXPECT_FALSE(EnumeratePorts(collector, source, PortClass::ComPortInterface));
    EXPECT_EQ(machine.log, std::vector<std::string>{"GetClassDevs {86E0D1E0-8089-11D0-9CE4-08003E301F73} 18"});
}

// ---- The USB source's SetupAPI calls --------------------------------------------------------

class RecordedUsbClasses : public ::testing::Test {
protected:
    RecordedSystem machine;

    void SetInterfaces(std::vector<RecordedDevice> devices) {
        machine.classes.push_back({GUID_USB_DEVICE_INTERFACE, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE, std::move(devices),
                                   ERROR_NO_MORE_ITEMS});
    }
    std::vector<UsbInterfaceEntry> Snapshot() {
        Win32UsbHostSource usb(machine.Calls());
        UsbInterfaceList list;
        TakeInterfaceSnapshot(list, usb);
        std::vector<UsbInterfaceEntry> entries;
        for (const auto& entry : list.entries) entries.push_back(*entry);
        FreeInterfaceSnapshot(list, usb);
        EXPECT_EQ(machine.openSets, 0);
        return entries;
    }
};

TEST_F(RecordedUsbClasses, PropertiesAreAskedForTheirSizeThenRead) {
    SetInterfaces({UsbDevice("Probe (COM3)", Text("USB Serial Device"), "{k}\\0001", "\\\\?\\usb#a")});
    const auto entries = Snapshot();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].friendlyName, "Probe (COM3)");
    EXPECT_EQ(entries[0].driverKey, "{k}\\0001");
    EXPECT_EQ(entries[0].devicePath, "\\\\?\\usb#a");
    const std::vector<std::string> expected = {
        "GetClassDevs {A5DCBF10-6530-11D2-901F-00C04FB951ED} 18",
        "EnumDeviceInfo 0",
        "RegistryProperty 12 0",
        "RegistryProperty 12 13",
        "RegistryProperty 0 0",
        "RegistryProperty 0 18",
        "RegistryProperty 9 0",
        "RegistryProperty 9 9",
        "EnumDeviceInterfaces 0",
        "InterfaceDetail 0",
        "InterfaceDetail 14",
        "EnumDeviceInfo 1",
        "DestroyDeviceInfoList",
    };
    EXPECT_EQ(machine.log, expected);
}

TEST_F(RecordedUsbClasses, SnapshotEndsAtADeviceWithoutDriverKeyOrInterface) {
    // The device without a driver key is not asked for its interface, and ends the snapshot.
    SetInterfaces({UsbDevice(std::nullopt, Text("A"), "{k}\\0001", "\\\\?\\a"),
                   UsbDevice(std::nullopt, Text("B"), std::nullopt, "\\\\?\\b"),
                   UsbDevice(std::nullopt, Text("C"), "{k}\\0003", "\\\\?\\c")});
    auto entries = Snapshot();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(std::count(machine.log.begin(), machine.log.end(), "EnumDeviceInterfaces 1"), 0);

    // So does a device whose interface is missing; an empty description is still one.
    machine.classes.clear();
    SetInterfaces({UsbDevice(std::nullopt, RecordedProperty{REG_SZ, Hex("00"), std::nullopt}, "{k}\\0001", "\\\\?\\a"),
                   UsbDevice(std::nullopt, Text("B"), "{k}\\0002", "\\\\?\\b"),
                   UsbDevice(std::nullopt, Text("C"), "{k}\\0003", "\\\\?\\c")});
    machine.classes[0].devices[1].interfacePath.reset();
    entries = Snapshot();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].deviceDescription, "");
}

TEST_F(RecordedUsbClasses, HostControllersEndAtTheFirstFailureAndSkipThoseThatDoNotOpen) {
    RecordedDevice closed;
    closed.interfacePath = "\\\\?\\pci#closed";
    RecordedDevice open;
    open.interfacePath = "\\\\?\\pci#open";
    RecordedDevice noInterface;  // ends the walk: the controller after it is not visited
    RecordedDevice unseen;
    unseen.interfacePath = "\\\\?\\pci#unseen";
    machine.classes.push_back({GUID_USB_HOST_CONTROLLER_INTERFACE,
                               DIGCF_PRESENT | DIGCF_DEVICEINTERFACE,
                               {closed, open, noInterface, unseen},
                               ERROR_NO_MORE_ITEMS});
    machine.files["\\\\?\\pci#open"].answers[Ioctl(USB_QUERY_HCD_DRIVERKEY_NAME)] = {ControllerNameAnswer(u"hc1")};
    machine.files["\\\\?\\pci#unseen"].answers[Ioctl(USB_QUERY_HCD_DRIVERKEY_NAME)] = {ControllerNameAnswer(u"hc2")};

    Win32UsbHostSource usb(machine.Calls());
    UsbTree tree;
    EXPECT_EQ(BuildUsbTree(tree, usb), 0u);
    ASSERT_EQ(tree.hostControllers.size(), 1u);
    EXPECT_EQ(tree.hostControllers[0]->driverKeyName, "hc1");
    EXPECT_EQ(std::count(machine.log.begin(), machine.log.end(), "CreateFile \\\\?\\pci#unseen"), 0);
    EXPECT_EQ(machine.openSets, 0);  // the controllers' set is gone once the walk has ended
    ReleaseUsbTree(tree, usb);
}

// Hubs whose answers are short, odd or unterminated: the walk keeps what is whole and records
// less for the rest, and never reads past an answer.
TEST_F(RecordedMachine, OddHubAnswersRecordLess) {
    RecordedDeviceFile& root = machine.files["\\\\.\\" + Narrow(kRootHub)];
    // The probe's driver key answer: an odd byte count and no NUL.
    const std::vector<uint8_t> oddKey = Hex("01000000 11000000 7b00 6b00 7d00 5c00 31");
    root.answers[Ioctl(USB_QUERY_CONNECTION_DRIVERKEY_NAME, 1)] = {oddKey};
    // Its manufacturer string with an odd bLength, its product string of another type.
    AnswerString(root, 1, 1, 0x0409, "05 03 5100 75");
    AnswerString(root, 1, 2, 0x0409, "18 02 4400 6500 6200 7500 6700 2000 5000 7200 6f00 6200 6500");
    // The external hub's name cut short: ActualLength promises more than comes back.
    root.answers[Ioctl(USB_QUERY_CONNECTION_NAME, 3)] = {Hex("03000000 40000000 4800 7500")};

    UsbTree tree;
    const std::vector<UsbDeviceRecord> records = CollectDevices(tree);
    // The hub's name came back cut ("Hu"): no such hub opens, so nothing below it is recorded.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].vendorId, 0x3A1F);
    EXPECT_EQ(records[0].manufacturer, "");
    EXPECT_EQ(records[0].product, "");
    EXPECT_EQ(records[0].deviceName, "");  // "{k}\1" matches no interface
}

}  // namespace
}  // namespace tolvane::testing

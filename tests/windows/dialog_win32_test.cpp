// The Win32 dialog layer's own decisions: reading WM_DEVICECHANGE records, the open-file
// dialog's filter, the program's arguments, and the simulated Quarnel device as the port
// list's logic sees it through the USB hub records.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/start_up.h"
#include "app/win32/device_broadcast.h"
#include "app/simulated_port_source.h"
#include "app/win32/win32_dialog_view.h"
#include "discovery/com_port_combo.h"
#include "discovery/sorted_list_model.h"
#include "discovery/win32/windows_port_list.h"

#include <dbt.h>

namespace tolvane {
namespace {

// --- WM_DEVICECHANGE records

// A DEV_BROADCAST_PORT_A as the system lays it out, with `size` as its own size field and the
// name's bytes (and anything after them) copied in whole.
std::vector<uint8_t> PortRecord(uint32_t type, const std::string& nameBytes, std::optional<uint32_t> size = {}) {
    const size_t offset = offsetof(DEV_BROADCAST_PORT_A, dbcp_name);
    std::vector<uint8_t> record(offset + nameBytes.size() + 1, 0);
    const uint32_t own = size.value_or(static_cast<uint32_t>(record.size()));
    std::memcpy(record.data(), &own, 4);
    std::memcpy(record.data() + 4, &type, 4);
    std::memcpy(record.data() + offset, nameBytes.data(), nameBytes.size());
    return record;
}

struct NoticeCase {
    const char* what;
    uintptr_t event;
    std::vector<uint8_t> record;  // empty: a null pointer
    bool hasData;
    uint32_t deviceType;
    std::string name;
};

void PrintTo(const NoticeCase& c, std::ostream* out) { *out << c.what; }

class DeviceChangeRecords : public ::testing::TestWithParam<NoticeCase> {};

TEST_P(DeviceChangeRecords, ReadAsTheSystemLaysThemOut) {
    const NoticeCase& c = GetParam();
    const DeviceChangeNotice notice = ReadDeviceChange(c.event, c.record.empty() ? nullptr : c.record.data());
    EXPECT_EQ(notice.eventType, c.event);
    EXPECT_EQ(notice.hasData, c.hasData);
    EXPECT_EQ(notice.deviceType, c.deviceType);
    EXPECT_EQ(notice.portName, c.name);
}

const uint32_t kPort = DBT_DEVTYP_PORT;
const uint32_t kVolume = DBT_DEVTYP_VOLUME;

INSTANTIATE_TEST_SUITE_P(
    Records, DeviceChangeRecords,
    ::testing::Values(
        NoticeCase{"arrival of COM3", DBT_DEVICEARRIVAL, PortRecord(kPort, "COM3"), true, kPort, "COM3"},
        NoticeCase{"removal with the device prefix", DBT_DEVICEREMOVECOMPLETE, PortRecord(kPort, "\\\\.\\COM12"), true,
                   kPort, "\\\\.\\COM12"},
        NoticeCase{"no record", DBT_DEVICEARRIVAL, {}, false, 0, ""},
        // Events without bit 15 carry no record in lParam: it is not read.
        NoticeCase{"devnodes changed", DBT_DEVNODES_CHANGED, PortRecord(kPort, "COM3"), false, 0, ""},
        NoticeCase{"a volume", DBT_DEVICEARRIVAL, PortRecord(kVolume, "COM3"), true, kVolume, ""},
        // The name ends where the record says it ends, NUL or not.
        NoticeCase{"name cut at the record's end", DBT_DEVICEARRIVAL,
                   PortRecord(kPort, "COM12345", offsetof(DEV_BROADCAST_PORT_A, dbcp_name) + 4), true, kPort, "COM1"},
        NoticeCase{"record with no room for a name", DBT_DEVICEARRIVAL,
                   PortRecord(kPort, "COM3", offsetof(DEV_BROADCAST_PORT_A, dbcp_name)), true, kPort, ""},
        NoticeCase{"record shorter than its header", DBT_DEVICEARRIVAL, PortRecord(kPort, "COM3", 8), true, 0, ""}),
    [](const auto& testInfo) {
        std::string name = testInfo.param.what;
        for (char& ch : name) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

// --- the open-file dialog

TEST(OpenFileDialog, FilterBecomesNulSeparatedPairs) {
    const std::string filter = OpenFileFilter("Firmware (*.bin;*.BIN)|*.bin;*.BIN");
    const char expected[] = "Firmware (*.bin;*.BIN)\0*.bin;*.BIN\0";  // and the final NUL of c_str()
    EXPECT_EQ(filter, std::string(expected, sizeof expected - 1));
    // A filter ended by bars, as frameworks write them, gives the same list.
    EXPECT_EQ(OpenFileFilter("Firmware (*.bin;*.BIN)|*.bin;*.BIN||"), filter);
    EXPECT_EQ(std::strlen(filter.c_str() + std::strlen(filter.c_str()) + 1), std::strlen("*.bin;*.BIN"));
}

TEST(OpenFileDialog, DefaultExtensionWithoutPattern) {
    EXPECT_EQ(OpenFileDefaultExtension("*.bin"), "bin");
    EXPECT_EQ(OpenFileDefaultExtension("bin"), "bin");
}

// --- arguments

TEST(AppArguments, MakerPortAndMistakes) {
    std::string error;
    auto parsed = ParseStartArguments({}, WINDOWS_DIALOG_START, error);
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(parsed->makerPort);
    parsed = ParseStartArguments({"--maker-port", "COM7"}, WINDOWS_DIALOG_START, error);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->makerPort, 7);
    EXPECT_TRUE(ParseStartArguments({"--help"}, WINDOWS_DIALOG_START, error)->help);
    EXPECT_TRUE(parsed->catalogue.empty());
    parsed = ParseStartArguments({"--catalogue", "E:\\releases"}, WINDOWS_DIALOG_START, error);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->catalogue, "E:\\releases");

    const std::vector<std::vector<std::string>> wrong = {{"--maker-port"},
                                                         {"--maker-port", "LPT1"},
                                                         {"--maker-port", "COM0"},
                                                         {"--maker-port", "COM1", "--maker-port", "COM2"},
                                                         {"--bind", "COM7=/dev/pts/1"},
                                                         {"COM7"},
                                                         {"--catalogue"},
                                                         {"--catalogue", ""}};
    for (const auto& args : wrong) {
        error.clear();
        EXPECT_FALSE(ParseStartArguments(args, WINDOWS_DIALOG_START, error)) << args.front();
        EXPECT_FALSE(error.empty());
    }
}

// --- the simulated device through the port list's logic

// A system with no ports and no USB host controllers, as under Wine.
class NoPorts : public PortDeviceSource {
public:
    bool OpenClass(PortClass) override { return true; }
    Fetch FetchDevice(uint32_t) override { return Fetch::NoMoreItems; }
    bool ReadProperty(PortProperty, uint32_t&, uint8_t*, uint32_t, uint32_t&) override { return false; }
    void CloseClass() override {}
};

// One system port, COM1, under its friendly name.
class OneSystemPort : public PortDeviceSource {
public:
    bool OpenClass(PortClass) override { return true; }
    Fetch FetchDevice(uint32_t index) override { return index == 0 ? Fetch::Device : Fetch::NoMoreItems; }
    bool ReadProperty(PortProperty property, uint32_t& type, uint8_t* buffer, uint32_t capacity,
                      uint32_t& size) override {
        const std::string value = property == PortProperty::PortName       ? "COM1"
                                  : property == PortProperty::FriendlyName ? "Communications Port (COM1)"
                                                                           : "Serial";
        if (value.size() + 1 > capacity) return false;
        std::memcpy(buffer, value.c_str(), value.size() + 1);
        type = PROPERTY_TYPE_STRING;
        size = static_cast<uint32_t>(value.size() + 1);
        return true;
    }
    void CloseClass() override {}
};

class NoUsb : public UsbHostSource {
public:
    std::optional<std::string> HostControllerPath(uint32_t) override { return std::nullopt; }
    bool OpenUsbDeviceInterfaces() override { return false; }
    Fetch UsbDeviceInterface(uint32_t, UsbInterfaceDevice&) override { return Fetch::NoMoreItems; }
    void CloseUsbDeviceInterfaces() override {}
    std::optional<UsbHandle> OpenDevice(const std::string&) override { return std::nullopt; }
    void CloseDevice(UsbHandle) override {}
    bool DeviceIoControl(UsbHandle, uint32_t, uint8_t*, uint32_t, uint32_t, uint32_t&) override { return false; }
};

std::vector<std::pair<std::string, uint32_t>> Entries(const SortedListModel& list) {
    std::vector<std::pair<std::string, uint32_t>> entries;
    for (int i = 0; i < list.Count(); ++i) entries.emplace_back(list.Text(i), list.GetItemData(i));
    return entries;
}

TEST(SimulatedMakerDevice, ListedAsTheMakersPortWithFilterOnAndByNameWithFilterOff) {
    OneSystemPort systemPorts;
    NoUsb systemUsb;
    WindowsPortList system(systemPorts, systemUsb);
    SimulatedPortSource ports(system, 7);
    SortedListModel list;
    int notices = 0;
    CComPortCombo combo(list, ports, [&] { ++notices; });

    EXPECT_TRUE(combo.Refresh(-1));
    ASSERT_EQ(combo.Ports().size(), 3u) << "COM1 from both classes, then the simulated port";
    ASSERT_TRUE(combo.Ports()[2].usb);
    EXPECT_EQ(combo.Ports()[2].usb->manufacturer, "Quarnel Pty Ltd");
    EXPECT_EQ(combo.Ports()[2].usb->product, "Quarnel Debug Probe");
    EXPECT_EQ(combo.Ports()[2].usb->vendorId, 0x1209);
    using Entry = std::pair<std::string, uint32_t>;
    EXPECT_EQ(Entries(list), (std::vector<Entry>{{"<None>", 0}, {"Quarnel Debug Port (COM7)", 7}}));
    EXPECT_EQ(list.GetCurSel(), 1);
    EXPECT_EQ(notices, 1);

    combo.m_filterMaker = 0;
    notices = 0;
    EXPECT_TRUE(combo.Refresh(-1));
    EXPECT_EQ(
        Entries(list),
        (std::vector<Entry>{{"<None>", 0}, {"Communications Port (COM1)", 1}, {"Simulated Quarnel device (COM7)", 7}}));
    EXPECT_EQ(list.GetCurSel(), 2) << "the kept port, COM7";
    EXPECT_EQ(notices, 1);
}

TEST(SimulatedMakerDevice, RebuildsAlikeAndAlone) {
    // No system port at all; every rebuild lists the simulated port afresh.
    NoPorts systemPorts;
    NoUsb systemUsb;
    WindowsPortList system(systemPorts, systemUsb);
    SimulatedPortSource ports(system, 12);
    SortedListModel list;
    CComPortCombo combo(list, ports, [] {});
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(combo.Refresh(-1));
        ASSERT_EQ(list.Count(), 2);
        EXPECT_EQ(list.Text(1), "Quarnel Debug Port (COM12)");
        EXPECT_EQ(list.GetItemData(1), 12u);
    }
}

}  // namespace
}  // namespace tolvane

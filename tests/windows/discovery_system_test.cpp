// The Windows discovery sources against the system they run on (under Wine in the build):
// whatever it lists, the walks end, every set and handle is given back, and what comes out is
// well formed. What was found is printed, for the record. Under Wine, which has no serial or
// USB devices of its own, devices are also registered for the length of a test, so that the
// system's SetupAPI answers real property reads.
#include <windows.h>
#include <setupapi.h>

#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "discovery/com_port_combo.h"
#include "discovery/win32/port_entry.h"
#include "discovery/win32/port_enumeration.h"
#include "discovery/win32/setupapi_port_source.h"
#include "discovery/sorted_list_model.h"
#include "discovery/win32/usb_identification.h"
#include "discovery/win32/usb_le.h"
#include "discovery/win32/usb_tree.h"
#include "discovery/win32/win32_device_calls.h"
#include "discovery/win32/win32_usb_host_source.h"
#include "discovery/win32/windows_port_list.h"

namespace tolvane {
namespace {

// Keeps a copy of each entry, so the list can be read after the walk has ended and whatever the
// walk does with its own entry.
struct Collector : PortReceiver {
    std::vector<PortEntry> entries;
    void AddPort(PortEntry& entry) override { entries.push_back(entry); }
};

// Holds for entries from an unknown machine, so it checks limits and form rather than values. The
// sizes must stay strictly below the buffer size, which leaves room for the terminating NUL.
void ExpectWellFormed(const PortEntry& entry) {
    EXPECT_LT(entry.friendlyName.size(), PORT_PROPERTY_BUFFER_SIZE);
    EXPECT_LT(entry.portName.size(), PORT_PROPERTY_BUFFER_SIZE);
    EXPECT_LT(entry.service.size(), PORT_PROPERTY_BUFFER_SIZE);
    // An entry without a port number passes without a check of its name.
    if (entry.portNumber >= 1) {
        // rfind with position 0 looks at the start of the text alone, so this is a prefix test.
        EXPECT_EQ(entry.portName.rfind("COM", 0), 0u) << entry.portName;
        // Outside the number bits, the service flag is the one bit allowed:
        // PORT_NOT_SERIAL_SERVICE | 42 leaves 0 once both masks are cleared.
        EXPECT_EQ(entry.portNumber & ~(PORT_NUMBER_MASK | PORT_NOT_SERIAL_SERVICE), 0);
    }
}

// How many devices there are, and whether a walk completes, depends on the machine, so both are
// printed and then used merely as the measure for the second walk.
TEST(DiscoveryOnThisSystem, BothPortClassesAreWalked) {
    for (const PortClass portClass : {PortClass::ComPortInterface, PortClass::PortsSetupClass}) {
        const char* name = portClass == PortClass::ComPortInterface ? "COM port interface" : "Ports setup class";
        SetupApiPortSource source;
        Collector collector;
        const bool completed = EnumeratePorts(collector, source, portClass);
        std::cout << name << ": " << (completed ? "walked to its end" : "not walked") << ", "
                  << collector.entries.size() << " device(s)\n";
        for (const PortEntry& entry : collector.entries) {
            std::cout << "  '" << entry.friendlyName << "' port '" << entry.portName << "' service '" << entry.service
                      << "' number 0x" << std::hex << entry.portNumber << std::dec << "\n";
            ExpectWellFormed(entry);
        }
        // Walking the same source again gives the same devices: the first walk left nothing open
        // that the second trips over.
        Collector again;
        // A device that comes or goes between the two walks would make these comparisons fail.
        EXPECT_EQ(EnumeratePorts(again, source, portClass), completed);
        EXPECT_EQ(again.entries.size(), collector.entries.size());
    }
}

TEST(DiscoveryOnThisSystem, UsbTreeIsBuiltAndReleased) {
    Win32UsbHostSource usb;
    UsbTree tree;
    const uint32_t connected = BuildUsbTree(tree, usb);
    std::cout << "USB: " << tree.hostControllers.size() << " host controller(s), " << tree.rootHubs.size()
              << " root hub(s), " << tree.externalHubs.size() << " external hub(s), " << tree.devices.size()
              << " port(s) without a hub, " << connected << " connected; " << tree.deviceInterfaces.entries.size()
              << " USB device interface(s)\n";
    for (const auto& controller : tree.hostControllers)
        std::cout << "  controller " << controller->driverKeyName << "\n";
    for (const auto& hub : tree.rootHubs) std::cout << "  root hub " << hub->hubName << "\n";
    for (const auto& entry : tree.deviceInterfaces.entries) {
        std::cout << "  interface '" << entry->deviceDescription << "' key '" << entry->driverKey << "' path '"
                  << entry->devicePath << "'\n";
    }
    EXPECT_EQ(connected, tree.connectedCount);
    std::set<std::string> keys;
    for (const auto& controller : tree.hostControllers) {
        EXPECT_TRUE(keys.insert(controller->driverKeyName).second) << "a controller listed twice";
    }
    uint32_t connectedPorts = 0;
    for (const auto& device : tree.devices) {
        if (device->port.ConnectionStatus() == DEVICE_CONNECTED) ++connectedPorts;
    }
    for (const auto& hub : tree.externalHubs) {
        if (hub->port && hub->port->ConnectionStatus() == DEVICE_CONNECTED) ++connectedPorts;
    }
    EXPECT_EQ(connectedPorts, connected);

    std::vector<UsbDeviceRecord> records;
    CollectUsbDevices(tree, records);
    for (const UsbDeviceRecord& record : records) {
        std::cout << "  device " << std::hex << record.vendorId << ":" << record.productId << std::dec << " '"
                  << record.manufacturer << "' '" << record.product << "' '" << record.deviceName << "'\n";
        EXPECT_LE(record.manufacturer.size(), USB_RECORD_TEXT_MAX);
        EXPECT_LE(record.product.size(), USB_RECORD_TEXT_MAX);
        EXPECT_LE(record.deviceName.size(), USB_RECORD_TEXT_MAX);
    }
    ReleaseUsbTree(tree, usb);
    EXPECT_TRUE(tree.hostControllers.empty() && tree.rootHubs.empty() && tree.externalHubs.empty() &&
                tree.devices.empty() && tree.deviceInterfaces.entries.empty());
    EXPECT_FALSE(tree.deviceInterfaces.hasDeviceSet);
}

TEST(DiscoveryOnThisSystem, PortListIsRebuiltWithAndWithoutFilter) {
    for (const int filterMaker : {1, 0}) {
        SetupApiPortSource ports;
        Win32UsbHostSource usb;
        SortedListModel model;
        WindowsPortList system(ports, usb);
        int notices = 0;
        CComPortCombo combo(model, system, [&] { ++notices; });
        combo.m_filterMaker = filterMaker;
        const bool completed = combo.Refresh(-1);
        std::cout << "port list, filter " << (filterMaker ? "on" : "off") << ":";
        for (int i = 0; i < model.Count(); ++i) std::cout << " [" << model.Text(i) << "]";
        std::cout << " selected " << model.GetCurSel() << "\n";
        ASSERT_GE(model.Count(), 1);
        EXPECT_EQ(model.Text(0), "<None>");
        EXPECT_EQ(model.GetItemData(0), 0u);
        std::set<std::string> texts;
        for (int i = 1; i < model.Count(); ++i) {
            EXPECT_TRUE(texts.insert(model.Text(i)).second) << "listed twice: " << model.Text(i);
            EXPECT_GE(model.GetItemData(i) & PORT_NUMBER_MASK, 1u);
        }
        if (completed) {
            EXPECT_GE(model.GetCurSel(), 0);
            EXPECT_GE(notices, 1);
        }
    }
}

// Wine's ntdll exports wine_get_version and the one in Windows does not. GetModuleHandleA takes no
// reference on the module, so there is nothing to free.
bool RunningOnWine() {
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A device entered in the system's device registry for the length of a test, and removed
// again. Only ever made under Wine: on Windows it would be a phantom device of the machine.
class RegisteredDevice {
public:
    // A constructor cannot return a failure, so the outcome is kept in m_registered; a test must
    // assert Registered() before it sets properties or adds interfaces.
    RegisteredDevice(const GUID& setupClass, const char* instanceId, const char* description) {
        m_set = SetupDiCreateDeviceInfoList(&setupClass, nullptr);
        if (m_set == INVALID_HANDLE_VALUE) return;
        // SetupAPI checks cbSize, so it must be set before the record is passed in, also on the
        // path that opens an existing device.
        m_device.cbSize = sizeof m_device;
        if (SetupDiCreateDeviceInfoA(m_set, instanceId, &setupClass, description, nullptr, 0, &m_device)) {
            // Creating the device merely adds it to this set. Registering it is what lets the
            // separate sets that discovery opens find it.
            m_registered = SetupDiRegisterDeviceInfo(m_set, &m_device, 0, nullptr, nullptr, nullptr) != FALSE;
        } else {
            // Left behind by a run that did not finish.
            m_registered = SetupDiOpenDeviceInfoA(m_set, instanceId, nullptr, 0, &m_device) != FALSE;
        }
    }
    // The device is removed first because that call still needs the set. This also covers a device
    // that was opened rather than created, so leftovers go away too.
    ~RegisteredDevice() {
        if (m_registered) SetupDiRemoveDevice(m_set, &m_device);
        if (m_set != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(m_set);
    }
    // A copy would remove the same device and destroy the same set a second time.
    RegisteredDevice(const RegisteredDevice&) = delete;
    RegisteredDevice& operator=(const RegisteredDevice&) = delete;

    bool Registered() const { return m_registered; }
    bool SetText(DWORD property, const std::string& text) {
        return SetupDiSetDeviceRegistryPropertyA(m_set, &m_device, property,
                                                 reinterpret_cast<const BYTE*>(text.c_str()),
                                                 static_cast<DWORD>(text.size() + 1)) != FALSE;
    }
    // The record SetupAPI fills is dropped, since discovery finds the interface through its own
    // enumeration.
    bool AddInterface(const GUID& interfaceClass) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        return SetupDiCreateDeviceInterfaceA(m_set, &m_device, &interfaceClass, nullptr, 0, &data) != FALSE;
    }

private:
    // SetupAPI signals failure with INVALID_HANDLE_VALUE, not NULL, so the destructor compares
    // against the same value.
    HDEVINFO m_set = INVALID_HANDLE_VALUE;
    SP_DEVINFO_DATA m_device{};
    bool m_registered = false;
};

// A setup class, which says what kind of device is installed; GUID_USB_DEVICE_INTERFACE, added in
// the test, is an interface class and separate from it. The driver key in that test starts with
// this same GUID as text.
const GUID kUsbSetupClass = {0x36FC9E60, 0xC465, 0x11CF, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};

TEST(DiscoveryOnThisSystem, RegisteredPortIsReadThroughSetupApi) {
    if (!RunningOnWine()) GTEST_SKIP() << "registers a device: only under Wine";
    RegisteredDevice port(GUID_PORTS_SETUP_CLASS, "ROOT\\TOLVANE_TEST_PORT\\0000", "Communications Port");
    ASSERT_TRUE(port.Registered());
    ASSERT_TRUE(port.SetText(SPDRP_FRIENDLYNAME, "Tolvane Test Port (COM42)"));
    ASSERT_TRUE(port.SetText(SPDRP_SERVICE, "usbser"));
    ASSERT_TRUE(port.AddInterface(GUID_COMPORT_INTERFACE));

    for (const PortClass portClass : {PortClass::ComPortInterface, PortClass::PortsSetupClass}) {
        SetupApiPortSource source;
        Collector collector;
        EXPECT_TRUE(EnumeratePorts(collector, source, portClass));
        const PortEntry* found = nullptr;
        for (const PortEntry& entry : collector.entries) {
            if (entry.friendlyName == "Tolvane Test Port (COM42)") found = &entry;
        }
        ASSERT_NE(found, nullptr);
        // No "PortName" is recorded for the device (and Wine has no way to read one): the name
        // comes from the friendly name, and the usbser service marks the port.
        EXPECT_EQ(found->portName, "COM42");
        EXPECT_EQ(found->portNumber, PORT_NOT_SERIAL_SERVICE | 42);
        EXPECT_EQ(found->service, "usbser");
        EXPECT_EQ(found->propertiesFound, PORT_PROP_PORTNAME | PORT_PROP_FRIENDLYNAME | PORT_PROP_SERVICE);
    }

    // Found by both walks, listed once.
    SetupApiPortSource ports;
    Win32UsbHostSource usb;
    SortedListModel model;
    WindowsPortList system(ports, usb);
    CComPortCombo combo(model, system, [] {});
    combo.m_filterMaker = 0;
    EXPECT_TRUE(combo.Refresh(42));
    int listed = 0;
    for (int i = 0; i < model.Count(); ++i) listed += model.Text(i) == "Tolvane Test Port (COM42)";
    EXPECT_EQ(listed, 1);
    ASSERT_GE(model.GetCurSel(), 1);
    EXPECT_EQ(model.Text(model.GetCurSel()), "Tolvane Test Port (COM42)");
}

TEST(DiscoveryOnThisSystem, RegisteredUsbDeviceIsReadThroughSetupApi) {
    if (!RunningOnWine()) GTEST_SKIP() << "registers a device: only under Wine";
    // Serves as the device's identity in the search below, as other USB interfaces may exist. The
    // comparison is exact, so the key must come back with the same case.
    const std::string driverKey = "{36fc9e60-c465-11cf-8056-444553540000}\\0042";
    RegisteredDevice device(kUsbSetupClass, "USB\\VID_3A1F&PID_0101\\TOLVANETEST", "USB Serial Device");
    ASSERT_TRUE(device.Registered());
    ASSERT_TRUE(device.SetText(SPDRP_FRIENDLYNAME, "USB Serial Device (COM42)"));
    ASSERT_TRUE(device.SetText(SPDRP_DRIVER, driverKey));
    ASSERT_TRUE(device.AddInterface(GUID_USB_DEVICE_INTERFACE));

    Win32UsbHostSource usb;
    ASSERT_TRUE(usb.OpenUsbDeviceInterfaces());
    std::optional<UsbInterfaceDevice> found;
    // The bound ends the loop even if NoMoreItems is not reported. A result that is neither an
    // item nor the end moves on to the next index, so one unreadable device does not hide later
    // ones.
    for (uint32_t index = 0; index < 1000; ++index) {
        // A new record for each index, so no property of the previous device carries over.
        UsbInterfaceDevice read;
        const auto fetched = usb.UsbDeviceInterface(index, read);
        if (fetched == UsbHostSource::Fetch::NoMoreItems) break;
        if (fetched == UsbHostSource::Fetch::Item && read.driverKey == driverKey) found = read;
    }
    // found holds a copy, so it can still be read once the set is closed.
    usb.CloseUsbDeviceInterfaces();
    ASSERT_TRUE(found.has_value());
    // Each property asked for its size first, then read whole.
    EXPECT_EQ(found->friendlyName, "USB Serial Device (COM42)");
    // This text was not set with SetText; it is the description given when the device was created.
    EXPECT_EQ(found->deviceDescription, "USB Serial Device");
    // The path is chosen by the system, so it is printed and not compared; a missing one shows as
    // "(none)".
    std::cout << "registered USB device's interface path: " << found->devicePath.value_or("(none)") << "\n";
}

}  // namespace
}  // namespace tolvane

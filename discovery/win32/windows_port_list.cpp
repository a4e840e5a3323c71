#include "discovery/win32/windows_port_list.h"

#include <algorithm>
#include <cctype>

#include "discovery/com_port_combo.h"
#include "discovery/display_safe.h"
#include "discovery/win32/usb_tree.h"
#include "serial/com_number.h"

namespace tolvane {

std::vector<int> ComNumbersNamedIn(const std::string& deviceName) {
    std::vector<int> numbers;
    for (size_t at = deviceName.find("COM"); at != std::string::npos; at = deviceName.find("COM", at + 1)) {
        const size_t begin = at + 3;
        size_t end = begin;
        while (end < deviceName.size() && std::isdigit(static_cast<unsigned char>(deviceName[end]))) ++end;
        // "COMn" is written without leading zeros; longer runs name no port number.
        const size_t digits = end - begin;
        if (digits == 0 || digits > 9 || (deviceName[begin] == '0' && digits > 1)) continue;
        numbers.push_back(std::stoi(deviceName.substr(begin, digits)));
    }
    return numbers;
}

bool NamesComPort(const std::string& deviceName, int comNumber) {
    const std::vector<int> numbers = ComNumbersNamedIn(deviceName);
    return std::find(numbers.begin(), numbers.end(), comNumber) != numbers.end();
}

namespace {

UsbPortPlace PlaceOf(const UsbDeviceRecord& device) {
    UsbPortPlace place;
    place.vendorId = device.vendorId;
    place.productId = device.productId;
    place.manufacturer = DisplaySafe(device.manufacturer);
    place.product = DisplaySafe(device.product);
    place.serialNumber = DisplaySafe(device.serialNumber);
    place.location = DisplaySafe(device.location);
    return place;
}

// The SystemPort for one port entry, given the USB devices collected in the same look.
SystemPort SystemPortOf(const PortEntry& entry, const std::vector<UsbDeviceRecord>& usbDevices) {
    SystemPort port;
    port.friendlyName = DisplaySafe(entry.friendlyName);
    port.comNumber = entry.portNumber < 0 ? -1 : ComNumberOf(static_cast<uint32_t>(entry.portNumber));
    if (port.comNumber > 0) port.node = "COM" + std::to_string(port.comNumber);
    if ((entry.propertiesFound & PORT_PROP_SERVICE) != 0 || port.comNumber >= 0)
        port.service = DisplaySafe(entry.service);
    if (port.comNumber < 0) return port;
    const UsbDeviceRecord* named = nullptr;
    for (const UsbDeviceRecord& device : usbDevices) {
        if (!NamesComPort(device.deviceName, port.comNumber)) continue;
        if (EqualsIgnoringCase(device.manufacturer, MAKER_MANUFACTURER)) {
            named = &device;
            break;
        }
        if (named == nullptr) named = &device;
    }
    if (named != nullptr) port.usb = PlaceOf(*named);
    return port;
}

class CollectedPorts : public PortReceiver {
public:
    explicit CollectedPorts(const std::vector<UsbDeviceRecord>& usbDevices) : m_usbDevices(usbDevices) {}
    void AddPort(PortEntry& entry) override { ports.push_back(SystemPortOf(entry, m_usbDevices)); }
    std::vector<SystemPort> ports;

private:
    const std::vector<UsbDeviceRecord>& m_usbDevices;
};

}  // namespace

PortScan WindowsPortList::ListPorts() {
    UsbTree tree;
    BuildUsbTree(tree, m_usb);
    CollectUsbDevices(tree, m_usbDevices);
    CollectedPorts collected(m_usbDevices);
    PortScan scan;
    m_ports.BeginRebuild();
    if (!EnumeratePorts(collected, m_ports, PortClass::ComPortInterface)) scan.complete = false;
    if (!EnumeratePorts(collected, m_ports, PortClass::PortsSetupClass)) scan.complete = false;
    m_ports.EndRebuild();
    ReleaseUsbTree(tree, m_usb);
    scan.ports = std::move(collected.ports);
    return scan;
}

}  // namespace tolvane

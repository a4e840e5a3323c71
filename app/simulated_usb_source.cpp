/*
 * Adds one USB host controller, its root hub and one device to the system's own, building each
 * answer in memory. A caller lists controllers, opens the simulated one, asks it for its root
 * hub's name, opens that hub and queries its port; DeviceIoControl sends these requests to
 * AnswerController or AnswerHub according to the route stored for the handle. Handles for system
 * devices are translated and their requests passed through. The interface list works separately,
 * with its own open, fetch and close.
 */
#include "app/simulated_usb_source.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "discovery/usb_le.h"

namespace tolvane {

namespace {

constexpr char kControllerPath[] = "simulated:usb-host";
constexpr char kManufacturer[] = "Quarnel Pty Ltd";
// pid.codes' vendor ID with its product ID set aside for testing.
constexpr uint16_t kVendorId = 0x1209;
constexpr uint16_t kProductId = 0x0001;
constexpr uint32_t kHubPorts = 1;
constexpr uint32_t kDevicePort = 1;
// The device descriptor announces these two indices and AnswerHub accepts them in string requests,
// so both sides must use the same constants.
constexpr uint8_t kManufacturerIndex = 1;
constexpr uint8_t kProductIndex = 2;

std::string ComName(int comNumber) { return "COM" + std::to_string(comNumber); }

std::vector<uint8_t> DeviceDescriptor() {
    // The four zeros after the 64 hold the place of the vendor and product IDs, which are filled
    // in below.
    std::vector<uint8_t> bytes{18, 1, 0x00, 0x02, 0, 0, 0, 64, 0, 0, 0, 0, 0x00, 0x01, kManufacturerIndex,
                               kProductIndex, 0, 1};
    PutLE16(bytes.data() + DEVICE_DESCRIPTOR_VENDOR, kVendorId);
    PutLE16(bytes.data() + DEVICE_DESCRIPTOR_PRODUCT, kProductId);
    return bytes;
}

// One configuration with one vendor-specific interface and no endpoints.
std::vector<uint8_t> ConfigurationSet() {
    return {9, 2, 18, 0, 1, 1, 0, 0x80, 50,  // CONFIGURATION, wTotalLength 18, 100 mA
            9, 4, 0, 0, 0, 0xFF, 0, 0, 0};   // INTERFACE 0
}

// The first byte counts the two header bytes and two per character: the 19 characters of the
// product name give 40. Past 126 characters it would no longer fit in a byte. Adding a zero byte
// makes a UTF-16 unit only because the text is ASCII.
std::vector<uint8_t> StringDescriptor(const std::string& ascii) {
    std::vector<uint8_t> bytes{static_cast<uint8_t>(2 + 2 * ascii.size()), 3};
    for (char c : ascii) {
        bytes.push_back(static_cast<uint8_t>(c));
        bytes.push_back(0);
    }
    return bytes;
}

// A name record: `head` bytes (ActualLength in the last four of them), then the name in UTF-16LE
// with its NUL. A buffer too short for the whole record gets ActualLength and as much of the
// name as fits; one too short for the head fails.
bool AnswerName(const std::string& name, uint32_t head, uint8_t* buffer, uint32_t outSize, uint32_t& returned) {
    if (outSize < head) return false;
    // This is the size of the whole record even when the buffer is smaller, so a caller can ask
    // with a short buffer first and then again with the right size. The 23 characters of the root
    // hub's name give head + 48.
    const auto actual = static_cast<uint32_t>(head + 2 * (name.size() + 1));
    PutLE32(buffer + head - 4, actual);
    std::vector<uint8_t> units;
    for (char c : name) {
        units.push_back(static_cast<uint8_t>(c));
        units.push_back(0);
    }
    units.push_back(0);
    units.push_back(0);
    const uint32_t fits = std::min<uint32_t>(outSize - head, static_cast<uint32_t>(units.size()));
    std::memcpy(buffer + head, units.data(), fits);
    returned = std::min(outSize, actual);
    return true;
}

}  // namespace

// --- SimulatedUsbSource

std::optional<std::string> SimulatedUsbSource::HostControllerPath(uint32_t index) {
    // Index 0 begins a new walk and drops the count from the last one. The count is the first
    // index the system refuses, so indexes must be asked in rising order: with one system
    // controller, index 1 sets it to 1 and returns the simulated path, and index 2 ends the list.
    if (index == 0) m_systemControllers.reset();
    if (!m_systemControllers || index < *m_systemControllers) {
        if (auto path = m_system.HostControllerPath(index)) return path;
        m_systemControllers = index;
    }
    if (index == *m_systemControllers) return std::string(kControllerPath);
    return std::nullopt;
}

bool SimulatedUsbSource::OpenUsbDeviceInterfaces() {
    // Closing first releases a system list still open from an earlier call and clears its count.
    CloseUsbDeviceInterfaces();
    m_systemInterfacesOpen = m_system.OpenUsbDeviceInterfaces();
    if (!m_systemInterfacesOpen) m_systemInterfaces = 0;
    m_interfacesOpen = true;
    return true;
}

UsbHostSource::Fetch SimulatedUsbSource::UsbDeviceInterface(uint32_t index, UsbInterfaceDevice& device) {
    if (!m_interfacesOpen) return Fetch::Failed;
    if (!m_systemInterfaces || index < *m_systemInterfaces) {
        const Fetch fetched = m_system.UsbDeviceInterface(index, device);
        if (fetched != Fetch::NoMoreItems) return fetched;
        m_systemInterfaces = index;
    }
    if (index != *m_systemInterfaces) return Fetch::NoMoreItems;
    // The probe's serial interface is COMn: the system names the device after it.
    device.friendlyName = std::string(SIMULATED_PRODUCT) + " (" + ComName(m_comNumber) + ")";
    device.deviceDescription = SIMULATED_PRODUCT;
    // The hub returns this same key for the driver key query on its port, so a caller can match
    // the interface to the connected device.
    device.driverKey = SIMULATED_DEVICE_KEY;
    device.devicePath = "simulated:usb-device";
    return Fetch::Item;
}

void SimulatedUsbSource::CloseUsbDeviceInterfaces() {
    if (m_systemInterfacesOpen) m_system.CloseUsbDeviceInterfaces();
    m_systemInterfacesOpen = false;
    m_systemInterfaces.reset();
    m_interfacesOpen = false;
}

std::optional<UsbHandle> SimulatedUsbSource::OpenDevice(const std::string& path) {
    Route route;
    if (path == kControllerPath) {
        route.target = Target::Controller;
    } else if (path == std::string("\\\\.\\") + SIMULATED_ROOT_HUB) {
        // AnswerController reports the bare hub name, and the caller is expected to put the device
        // prefix in front of it before opening.
        route.target = Target::Hub;
    } else {
        const auto inner = m_system.OpenDevice(path);
        if (!inner) return std::nullopt;
        route.inner = *inner;
    }
    const UsbHandle handle = m_nextHandle++;
    m_handles.emplace(handle, route);
    return handle;
}

void SimulatedUsbSource::CloseDevice(UsbHandle handle) {
    const auto found = m_handles.find(handle);
    if (found == m_handles.end()) return;
    // Controller and hub handles exist only in this map; a system route also holds an inner handle
    // that must be given back.
    if (found->second.target == Target::System) m_system.CloseDevice(found->second.inner);
    m_handles.erase(found);
}

bool SimulatedUsbSource::DeviceIoControl(UsbHandle handle, uint32_t code, uint8_t* buffer, uint32_t inSize,
                                     uint32_t outSize, uint32_t& returned) {
    returned = 0;
    const auto found = m_handles.find(handle);
    if (found == m_handles.end()) return false;
    switch (found->second.target) {
        case Target::System:
            return m_system.DeviceIoControl(found->second.inner, code, buffer, inSize, outSize, returned);
        case Target::Controller:
            return AnswerController(code, buffer, outSize, returned);
        case Target::Hub:
            return AnswerHub(code, buffer, inSize, outSize, returned);
    }
    return false;
}

bool SimulatedUsbSource::AnswerController(uint32_t code, uint8_t* buffer, uint32_t outSize, uint32_t& returned) const {
    if (buffer == nullptr) return false;
    if (code == USB_QUERY_HCD_DRIVERKEY_NAME) return AnswerName(SIMULATED_CONTROLLER_KEY, HCD_NAME_HEAD, buffer, outSize, returned);
    if (code == USB_QUERY_ROOT_HUB_NAME) return AnswerName(SIMULATED_ROOT_HUB, HCD_NAME_HEAD, buffer, outSize, returned);
    return false;
}

bool SimulatedUsbSource::AnswerHub(uint32_t code, uint8_t* buffer, uint32_t inSize, uint32_t outSize,
                               uint32_t& returned) const {
    if (buffer == nullptr) return false;
    if (code == USB_QUERY_NODE_INFORMATION) {
        if (outSize < USB_NODE_INFORMATION_SIZE) return false;
        std::memset(buffer, 0, USB_NODE_INFORMATION_SIZE);  // NodeType 0: a hub
        buffer[4] = 9;                                       // hub descriptor length
        buffer[5] = 0x29;                                    // hub descriptor type
        buffer[NODE_INFO_NUMBER_OF_PORTS] = static_cast<uint8_t>(kHubPorts);
        returned = USB_NODE_INFORMATION_SIZE;
        return true;
    }
    // Every other request names its port in its first four bytes.
    if (inSize < 4 || outSize < 4) return false;
    // The buffer carries both request and answer, so the port is read before anything is written.
    // Ports count from 1: with one port, 0 and 2 both fail.
    const uint32_t port = GetLE32(buffer);
    if (port < 1 || port > kHubPorts) return false;
    switch (code) {
        case USB_QUERY_CONNECTION_INFORMATION_EX: {
            constexpr uint32_t kFixedPart = CONNECTION_INFO_PIPES;  // no open pipes follow
            if (outSize < kFixedPart) return false;
            // The port number in the first four bytes stays as the caller sent it; the rest is
            // cleared so that fields not set below read as zero.
            std::memset(buffer + 4, 0, kFixedPart - 4);
            const std::vector<uint8_t> descriptor = DeviceDescriptor();
            std::memcpy(buffer + CONNECTION_INFO_DESCRIPTOR, descriptor.data(), descriptor.size());
            buffer[CONNECTION_INFO_CONFIGURATION] = 1;
            buffer[CONNECTION_INFO_SPEED] = 1;  // full speed
            buffer[CONNECTION_INFO_IS_HUB] = 0;
            PutLE16(buffer + CONNECTION_INFO_ADDRESS, 2);
            PutLE32(buffer + CONNECTION_INFO_STATUS, DEVICE_CONNECTED);
            returned = kFixedPart;
            return true;
        }
        case USB_QUERY_CONNECTION_DRIVERKEY_NAME:
            return port == kDevicePort && AnswerName(SIMULATED_DEVICE_KEY, NODE_NAME_HEAD, buffer, outSize, returned);
        case USB_QUERY_DESCRIPTOR_FROM_CONNECTION: {
            if (inSize < DESCRIPTOR_REQUEST_SIZE || outSize < DESCRIPTOR_REQUEST_SIZE) return false;
            // After the port number comes a USB setup packet, with wValue at offset 6 and wLength
            // at 10. The high byte of wValue is the descriptor type and the low byte its index:
            // 0x0302 asks for string 2, the product name.
            const uint16_t value = GetLE16(buffer + 6);
            const uint16_t length = GetLE16(buffer + 10);
            const auto type = static_cast<uint8_t>(value >> 8);
            const auto index = static_cast<uint8_t>(value & 0xFF);
            std::vector<uint8_t> answer;
            if (type == 1 && index == 0) {
                answer = DeviceDescriptor();
            } else if (type == 2 && index == 0) {
                answer = ConfigurationSet();
            } else if (type == 3 && index == 0) {
                answer = {4, 3, 0x09, 0x04};  // one language: English (United States)
            } else if (type == 3 && index == kManufacturerIndex) {
                answer = StringDescriptor(kManufacturer);
            } else if (type == 3 && index == kProductIndex) {
                answer = StringDescriptor(SIMULATED_PRODUCT);
            } else {
                return false;
            }
            // The answer is cut to the requested length and to the room behind the request header;
            // the size check above keeps that subtraction from wrapping. Asking for 9 bytes of the
            // configuration returns its first descriptor, whose total length of 18 tells the
            // caller how much to request next.
            const uint32_t count =
                std::min({static_cast<uint32_t>(length), static_cast<uint32_t>(answer.size()), outSize - DESCRIPTOR_REQUEST_SIZE});
            // The request header stays in front of the descriptor, so the returned count includes
            // it.
            std::memcpy(buffer + DESCRIPTOR_REQUEST_SIZE, answer.data(), count);
            returned = DESCRIPTOR_REQUEST_SIZE + count;
            return true;
        }
        default:
            return false;  // no hub on the port, and the older connection record is not answered
    }
}

}  // namespace tolvane

#include "tests/support/fake_sources.h"

#include <algorithm>
#include <cstring>

#include "discovery/win32/usb_le.h"

namespace tolvane::testing {

bool FakePortSource::OpenClass(PortClass portClass) {
    ++openCalls;
    if (!opens) return false;
    m_current = portClass == PortClass::ComPortInterface ? &interfaceClass : &setupClass;
    return true;
}

PortDeviceSource::Fetch FakePortSource::FetchDevice(uint32_t index) {
    if (failAtIndex && index == *failAtIndex) return Fetch::Failed;
    if (m_current == nullptr || index >= m_current->size()) return Fetch::NoMoreItems;
    m_device = &(*m_current)[index];
    return Fetch::Device;
}

bool FakePortSource::ReadProperty(PortProperty property, uint32_t& type, uint8_t* buffer, uint32_t capacity,
                                  uint32_t& size) {
    readOrder.push_back(property);
    const std::optional<std::string>* value = nullptr;
    type = PROPERTY_TYPE_STRING;
    switch (property) {
    case PortProperty::FriendlyName: value = &m_device->friendlyName; break;
    case PortProperty::Service: value = &m_device->service; break;
    case PortProperty::PortName:
        value = &m_device->portName;
        type = m_device->portNameType;
        break;
    }
    if (!value->has_value()) return false;
    size = static_cast<uint32_t>((*value)->size() + 1);
    if (size > capacity) return false;
    std::memcpy(buffer, (*value)->c_str(), size);
    return true;
}

std::optional<std::string> FakeUsbSource::HostControllerPath(uint32_t index) {
    if (index >= controllers.size()) return std::nullopt;
    return "hc:" + std::to_string(index);
}

bool FakeUsbSource::OpenUsbDeviceInterfaces() {
    interfacesOpen = true;
    return true;
}

UsbHostSource::Fetch FakeUsbSource::UsbDeviceInterface(uint32_t index, UsbInterfaceDevice& device) {
    if (index >= interfaces.size()) return Fetch::NoMoreItems;
    if (!interfaces[index]) return Fetch::Failed;
    device = *interfaces[index];
    return Fetch::Item;
}

std::optional<UsbHandle> FakeUsbSource::OpenDevice(const std::string& path) {
    std::string target;
    if (path.rfind("hc:", 0) == 0) {
        const size_t index = std::stoul(path.substr(3));
        if (index >= controllers.size() || !controllers[index].opens) return std::nullopt;
        target = path;
    } else {
        if (path.rfind("\\\\.\\", 0) != 0) return std::nullopt;
        target = path.substr(4);
        const auto hub = hubs.find(target);
        if (hub == hubs.end() || !hub->second.opens) return std::nullopt;
    }
    ++openHandles;
    m_handles[m_nextHandle] = target;
    return m_nextHandle++;
}

void FakeUsbSource::CloseDevice(UsbHandle handle) {
    if (m_handles.erase(handle) != 0) --openHandles;
}

namespace {

// A name record: `head` bytes (ending in ActualLength), then the UTF-16 name and its NUL. Like
// the platform, a buffer too small for the name gets ActualLength and what fits.
bool AnswerName(const std::string& name, uint32_t head, uint8_t* buffer, uint32_t outSize, uint32_t& returned) {
    const auto actual = static_cast<uint32_t>(head + (name.size() + 1) * 2);
    if (outSize < head) return false;
    PutLE32(buffer + head - 4, actual);
    for (size_t i = 0; i < name.size() && head + 2 * i + 1 < outSize; ++i)
        PutLE16(buffer + head + 2 * i, static_cast<uint8_t>(name[i]));
    returned = std::min(outSize, actual);
    return true;
}

}  // namespace

bool FakeUsbSource::DeviceIoControl(UsbHandle handle, uint32_t code, uint8_t* buffer, uint32_t /*inSize*/,
                                    uint32_t outSize, uint32_t& returned) {
    returned = 0;
    const auto it = m_handles.find(handle);
    if (it == m_handles.end()) return false;
    if (it->second.rfind("hc:", 0) == 0) {
        return AnswerController(controllers[std::stoul(it->second.substr(3))], code, buffer, outSize, returned);
    }
    return AnswerHub(hubs.at(it->second), code, buffer, outSize, returned);
}

bool FakeUsbSource::AnswerController(const FakeUsbController& controller, uint32_t code, uint8_t* buffer,
                                     uint32_t outSize, uint32_t& returned) {
    if (code == USB_QUERY_HCD_DRIVERKEY_NAME) {
        return !controller.driverKey.empty() &&
               AnswerName(controller.driverKey, HCD_NAME_HEAD, buffer, outSize, returned);
    }
    if (code == USB_QUERY_ROOT_HUB_NAME) {
        return !controller.rootHubName.empty() &&
               AnswerName(controller.rootHubName, HCD_NAME_HEAD, buffer, outSize, returned);
    }
    return false;
}

bool FakeUsbSource::AnswerHub(const FakeUsbHub& hub, uint32_t code, uint8_t* buffer, uint32_t outSize,
                              uint32_t& returned) {
    if (code == USB_QUERY_NODE_INFORMATION) {
        if (outSize < USB_NODE_INFORMATION_SIZE) return false;
        std::memset(buffer, 0, USB_NODE_INFORMATION_SIZE);
        buffer[4] = 9;
        buffer[5] = 0x29;
        buffer[NODE_INFO_NUMBER_OF_PORTS] = static_cast<uint8_t>(hub.ports.size());
        returned = USB_NODE_INFORMATION_SIZE;
        return true;
    }
    const uint32_t index = GetLE32(buffer);
    if (index < 1 || index > hub.ports.size()) return false;
    const FakeUsbPort& port = hub.ports[index - 1];
    switch (code) {
    case USB_QUERY_CONNECTION_INFORMATION_EX:
    case USB_QUERY_CONNECTION_INFORMATION: {
        const bool ex = code == USB_QUERY_CONNECTION_INFORMATION_EX;
        if (ex ? port.exQueryFails : port.legacyQueryFails) return false;
        std::memset(buffer, 0, CONNECTION_INFO_SIZE);
        PutLE32(buffer, index);
        std::memcpy(buffer + CONNECTION_INFO_DESCRIPTOR, port.deviceDescriptor.data(),
                    std::min<size_t>(port.deviceDescriptor.size(), DEVICE_DESCRIPTOR_SIZE));
        buffer[CONNECTION_INFO_SPEED] = ex ? (port.lowSpeed ? 0 : 2) : (port.lowSpeed ? 1 : 0);
        buffer[CONNECTION_INFO_IS_HUB] = port.isHub ? 1 : 0;
        PutLE32(buffer + CONNECTION_INFO_STATUS, port.status);
        returned = CONNECTION_INFO_SIZE;
        return true;
    }
    case USB_QUERY_CONNECTION_DRIVERKEY_NAME:
        return !port.driverKey.empty() && AnswerName(port.driverKey, NODE_NAME_HEAD, buffer, outSize, returned);
    case USB_QUERY_CONNECTION_NAME:
        return port.isHub && AnswerName(port.hubName, NODE_NAME_HEAD, buffer, outSize, returned);
    case USB_QUERY_DESCRIPTOR_FROM_CONNECTION: {
        const uint16_t value = GetLE16(buffer + 6);
        const uint16_t language = GetLE16(buffer + 8);
        const uint16_t length = GetLE16(buffer + 10);
        const std::vector<uint8_t>* answer = nullptr;
        if ((value >> 8) == 2) {
            answer = &port.configuration;
        } else if ((value >> 8) == 3) {
            const auto found = port.strings.find({static_cast<uint8_t>(value & 0xFF), language});
            if (found != port.strings.end()) answer = &found->second;
        }
        if (answer == nullptr || answer->empty()) return false;
        const size_t count = std::min<size_t>({answer->size(), length, outSize - DESCRIPTOR_REQUEST_SIZE});
        std::memcpy(buffer + DESCRIPTOR_REQUEST_SIZE, answer->data(), count);
        returned = static_cast<uint32_t>(DESCRIPTOR_REQUEST_SIZE + count);
        return true;
    }
    default: return false;
    }
}

std::vector<uint8_t> DeviceDescriptor(uint16_t vendor, uint16_t product, uint8_t iManufacturer, uint8_t iProduct) {
    std::vector<uint8_t> d(18, 0);
    d[0] = 18;
    d[1] = 1;
    PutLE16(d.data() + 2, 0x0200);
    PutLE16(d.data() + 8, vendor);
    PutLE16(d.data() + 10, product);
    d[14] = iManufacturer;
    d[15] = iProduct;
    d[17] = 1;
    return d;
}

std::vector<uint8_t> ConfigurationDescriptor() {
    // A configuration with one interface and no endpoints: 9 + 9 bytes.
    std::vector<uint8_t> c = {9, 2, 18, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 0, 2, 2, 1, 0};
    return c;
}

std::vector<uint8_t> StringDescriptor(const std::u16string& text) {
    std::vector<uint8_t> d(2 + 2 * text.size());
    d[0] = static_cast<uint8_t>(d.size());
    d[1] = 3;
    for (size_t i = 0; i < text.size(); ++i) PutLE16(d.data() + 2 + 2 * i, text[i]);
    return d;
}

std::vector<uint8_t> LanguageTable(const std::vector<uint16_t>& languages) {
    std::vector<uint8_t> d(2 + 2 * languages.size());
    d[0] = static_cast<uint8_t>(d.size());
    d[1] = 3;
    for (size_t i = 0; i < languages.size(); ++i) PutLE16(d.data() + 2 + 2 * i, languages[i]);
    return d;
}

FakeUsbPort ConnectedDevice(const std::string& driverKey, const std::u16string& manufacturer,
                            const std::u16string& product, uint16_t vendor, uint16_t product_id) {
    FakeUsbPort port;
    port.status = 1;
    port.driverKey = driverKey;
    port.deviceDescriptor = DeviceDescriptor(vendor, product_id, 1, 2);
    port.configuration = ConfigurationDescriptor();
    port.strings[{0, 0}] = LanguageTable({0x0409});
    port.strings[{1, 0x0409}] = StringDescriptor(manufacturer);
    port.strings[{2, 0x0409}] = StringDescriptor(product);
    return port;
}

FakeUsbPort HubPort(const std::string& driverKey, const std::string& hubName) {
    FakeUsbPort port;
    port.status = 1;
    port.isHub = true;
    port.hubName = hubName;
    port.driverKey = driverKey;
    port.deviceDescriptor = DeviceDescriptor(0x05E3, 0x0608, 0, 0);
    port.deviceDescriptor[4] = 9;  // hub class
    port.configuration = ConfigurationDescriptor();
    return port;
}

UsbInterfaceDevice InterfaceDevice(const std::string& driverKey, std::optional<std::string> friendlyName,
                                   const std::string& description) {
    UsbInterfaceDevice device;
    device.friendlyName = std::move(friendlyName);
    device.deviceDescription = description;
    device.driverKey = driverKey;
    device.devicePath = "\\\\?\\usb#" + driverKey;
    return device;
}

}  // namespace tolvane::testing

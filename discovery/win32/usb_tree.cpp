#include "discovery/win32/usb_tree.h"

#include <vector>

#include "discovery/win32/usb_identification.h"
#include "discovery/win32/usb_le.h"
#include "discovery/win32/wide_text.h"

namespace tolvane {

namespace {

// The name queries report their whole size in ActualLength; a size beyond this is not believed.
constexpr uint32_t kNameQueryLimit = 64 * 1024;

bool WithinNameLimit(const std::optional<std::string>& name) { return name && name->size() < USB_NAME_LIMIT; }

// A name query whose record starts with `head` bytes (ActualLength at head - 4): asked once at
// the head's size plus one character, then again at ActualLength.
std::optional<std::string> QueryName(UsbHostSource& source, UsbHandle handle, uint32_t code, uint32_t head,
                                     uint32_t connectionIndex, bool hasInput) {
    const uint32_t firstSize = head + 2;
    std::vector<uint8_t> buffer(firstSize, 0);
    if (head == NODE_NAME_HEAD) PutLE32(buffer.data(), connectionIndex);
    uint32_t returned = 0;
    if (!source.DeviceIoControl(handle, code, buffer.data(), hasInput ? firstSize : 0, firstSize, returned)) {
        return std::nullopt;
    }
    const uint32_t actual = GetLE32(buffer.data() + head - 4);
    if (actual <= firstSize || actual > kNameQueryLimit) return std::nullopt;
    buffer.assign(actual, 0);
    if (head == NODE_NAME_HEAD) PutLE32(buffer.data(), connectionIndex);
    if (!source.DeviceIoControl(handle, code, buffer.data(), hasInput ? actual : 0, actual, returned)) {
        return std::nullopt;
    }
    return WideToAnsi(buffer.data() + head, actual - head);
}

// Reads the configuration descriptor set of the device on `port`.
std::optional<std::vector<uint8_t>> ReadConfigurationDescriptor(UsbHostSource& source, UsbHandle hub, uint32_t port) {
    auto request = [&](uint16_t length, std::vector<uint8_t>& buffer, uint32_t& returned) {
        buffer.assign(DESCRIPTOR_REQUEST_SIZE + length, 0);
        PutLE32(buffer.data(), port);
        PutLE16(buffer.data() + 6, 0x0200);   // wValue: configuration descriptor, index 0
        PutLE16(buffer.data() + 10, length);  // wLength
        const auto size = static_cast<uint32_t>(buffer.size());
        return source.DeviceIoControl(hub, USB_QUERY_DESCRIPTOR_FROM_CONNECTION, buffer.data(), size, size, returned);
    };
    std::vector<uint8_t> head;
    uint32_t returned = 0;
    if (!request(9, head, returned) || returned != DESCRIPTOR_REQUEST_SIZE + 9) return std::nullopt;
    const uint16_t totalLength = GetLE16(head.data() + DESCRIPTOR_REQUEST_SIZE + 2);
    if (totalLength < 9) return std::nullopt;
    std::vector<uint8_t> full;
    if (!request(totalLength, full, returned) || returned != DESCRIPTOR_REQUEST_SIZE + uint32_t{totalLength} ||
        GetLE16(full.data() + DESCRIPTOR_REQUEST_SIZE + 2) != totalLength) {
        return std::nullopt;
    }
    return full;
}

// Asks for the connection information of `port`, in the EX form or, failing that, the older
// form converted to it.
bool ReadConnectionInformation(UsbHostSource& source, UsbHandle hub, uint32_t port, PortRecords& records) {
    auto& info = records.connectionInfo;
    info.fill(0);
    PutLE32(info.data() + CONNECTION_INFO_INDEX, port);
    uint32_t returned = 0;
    if (source.DeviceIoControl(hub, USB_QUERY_CONNECTION_INFORMATION_EX, info.data(), CONNECTION_INFO_SIZE,
                               CONNECTION_INFO_SIZE, returned)) {
        return true;
    }
    std::array<uint8_t, CONNECTION_INFO_SIZE> legacy{};
    PutLE32(legacy.data() + CONNECTION_INFO_INDEX, port);
    if (!source.DeviceIoControl(hub, USB_QUERY_CONNECTION_INFORMATION, legacy.data(), CONNECTION_INFO_SIZE,
                                CONNECTION_INFO_SIZE, returned)) {
        return false;
    }
    // The two records share their layout but for one byte: LowSpeed becomes a speed value.
    info = legacy;
    info[CONNECTION_INFO_SPEED] = legacy[CONNECTION_INFO_SPEED] != 0 ? 0 /* low */ : 1 /* full */;
    return true;
}

class TreeWalk {
public:
    TreeWalk(UsbTree& tree, UsbHostSource& source) : m_tree(tree), m_source(source) {}

    // `index`: the controller's place in the system's list, which numbers its bus where the
    // system does not.
    void AddHostController(UsbHandle controller, uint32_t index) {
        auto node = std::make_unique<HostControllerNode>();
        const auto key = QueryName(m_source, controller, USB_QUERY_HCD_DRIVERKEY_NAME, HCD_NAME_HEAD, 0, true);
        if (!key) return;
        for (const auto& existing : m_tree.hostControllers) {
            if (existing->driverKeyName == *key) return;  // a controller is listed once
        }
        node->driverKeyName = *key;
        m_tree.hostControllers.push_back(std::move(node));
        const auto rootHub = QueryName(m_source, controller, USB_QUERY_ROOT_HUB_NAME, HCD_NAME_HEAD, 0, false);
        if (!WithinNameLimit(rootHub)) return;
        UsbLocation location;
        location.bus = m_source.BusNumber(*rootHub).value_or(index + 1);
        WalkHub(*rootHub, std::nullopt, location);
    }

private:
    void WalkHub(const std::string& name, std::optional<PortRecords> handedOver, const UsbLocation& location) {
        auto hub = std::make_unique<HubNode>();
        hub->kind = handedOver ? NODE_EXTERNAL_HUB : NODE_ROOT_HUB;
        hub->hubName = name;
        hub->port = std::move(handedOver);
        const auto handle = m_source.OpenDevice("\\\\.\\" + name);
        if (!handle) return;
        uint32_t returned = 0;
        if (m_source.DeviceIoControl(*handle, USB_QUERY_NODE_INFORMATION, hub->nodeInformation.data(),
                                     USB_NODE_INFORMATION_SIZE, USB_NODE_INFORMATION_SIZE, returned)) {
            WalkPorts(*handle, hub->nodeInformation[NODE_INFO_NUMBER_OF_PORTS], location);
            // Added only now, so a hub stands in its list after every hub below it.
            (hub->kind == NODE_ROOT_HUB ? m_tree.rootHubs : m_tree.externalHubs).push_back(std::move(hub));
        }
        m_source.CloseDevice(*handle);
    }

    void WalkPorts(UsbHandle hub, uint8_t portCount, const UsbLocation& hubLocation) {
        for (uint32_t port = 1; port <= portCount; ++port) {
            UsbLocation location = hubLocation;
            location.ports.push_back(port);
            PortRecords records;
            if (!ReadConnectionInformation(m_source, hub, port, records)) continue;
            const uint32_t status = records.ConnectionStatus();
            if (status == DEVICE_CONNECTED) ++m_tree.connectedCount;

            const UsbInterfaceEntry* interfaceEntry = nullptr;
            if (status != NO_DEVICE_CONNECTED) {
                const auto key =
                    QueryName(m_source, hub, USB_QUERY_CONNECTION_DRIVERKEY_NAME, NODE_NAME_HEAD, port, true);
                if (WithinNameLimit(key) && !records.DeviceIsHub()) {
                    interfaceEntry = FindInterfaceByDriverKey(m_tree.deviceInterfaces, *key);
                }
            }
            if (status == DEVICE_CONNECTED) {
                records.configurationRequest = ReadConfigurationDescriptor(m_source, hub, port);
                const uint8_t* descriptor = records.DeviceDescriptor();
                if (records.configurationRequest && (descriptor[DEVICE_DESCRIPTOR_MANUFACTURER_INDEX] != 0 ||
                                                     descriptor[DEVICE_DESCRIPTOR_PRODUCT_INDEX] != 0 ||
                                                     descriptor[DEVICE_DESCRIPTOR_SERIAL_NUMBER_INDEX] != 0)) {
                    records.strings = FetchStringDescriptors(m_source, hub, port, descriptor);
                }
            }
            if (records.DeviceIsHub()) {
                const auto name = QueryName(m_source, hub, USB_QUERY_CONNECTION_NAME, NODE_NAME_HEAD, port, true);
                if (WithinNameLimit(name)) WalkHub(*name, std::move(records), location);
                continue;
            }
            auto device = std::make_unique<UsbDeviceNode>();
            device->port = std::move(records);
            device->interfaceEntry = interfaceEntry;
            device->location = std::move(location);
            m_tree.devices.push_back(std::move(device));
        }
    }

    UsbTree& m_tree;
    UsbHostSource& m_source;
};

}  // namespace

std::string FormatUsbLocation(const UsbLocation& location) {
    std::string text = std::to_string(location.bus);
    for (size_t i = 0; i < location.ports.size(); ++i) {
        text += i == 0 ? '-' : '.';
        text += std::to_string(location.ports[i]);
    }
    return text;
}

uint32_t PortRecords::ConnectionStatus() const { return GetLE32(connectionInfo.data() + CONNECTION_INFO_STATUS); }

uint32_t BuildUsbTree(UsbTree& tree, UsbHostSource& source) {
    tree.connectedCount = 0;
    TakeInterfaceSnapshot(tree.deviceInterfaces, source);
    TreeWalk walk(tree, source);
    for (uint32_t index = 0;; ++index) {
        const auto path = source.HostControllerPath(index);
        if (!path) break;
        const auto handle = source.OpenDevice(*path);
        if (!handle) continue;
        walk.AddHostController(*handle, index);
        source.CloseDevice(*handle);
    }
    return tree.connectedCount;
}

void ReleaseUsbTree(UsbTree& tree, UsbHostSource& source) {
    tree.devices.clear();
    tree.externalHubs.clear();
    tree.rootHubs.clear();
    tree.hostControllers.clear();
    FreeInterfaceSnapshot(tree.deviceInterfaces, source);
    tree.connectedCount = 0;
}

}  // namespace tolvane

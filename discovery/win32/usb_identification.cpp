#include "discovery/win32/usb_identification.h"

#include <algorithm>

#include "discovery/win32/port_entry.h"
#include "discovery/win32/usb_le.h"
#include "discovery/win32/wide_text.h"

namespace tolvane {

namespace {

constexpr uint8_t kStringDescriptorType = 3;
constexpr uint32_t kStringDescriptorMax = STRING_REQUEST_SIZE - DESCRIPTOR_REQUEST_SIZE;  // 255

// The text of the first string descriptor with `index` (the device's first language), or empty.
std::string StringText(const std::optional<StringDescriptorList>& strings, uint8_t index) {
    if (index == 0 || !strings) return {};
    for (const StringDescriptorNode& node : *strings) {
        if (node.descriptorIndex != index) continue;
        const size_t length = node.descriptor.empty() ? 0 : node.descriptor[0];
        if (length <= 2 || length > node.descriptor.size()) return {};
        const auto text = WideUnitsToNarrow(node.descriptor.data() + 2, (length - 2) / 2);
        if (!text) return {};
        // What the conversion yields is taken up to its first NUL, like any narrow text.
        return TruncateNarrow(text->substr(0, text->find('\0')), USB_RECORD_TEXT_MAX);
    }
    return {};
}

}  // namespace

void TakeInterfaceSnapshot(UsbInterfaceList& list, UsbHostSource& source) {
    if (list.hasDeviceSet || !list.entries.empty()) FreeInterfaceSnapshot(list, source);
    if (!source.OpenUsbDeviceInterfaces()) return;
    list.hasDeviceSet = true;
    for (uint32_t index = 0;; ++index) {
        UsbInterfaceDevice device;
        const UsbHostSource::Fetch fetched = source.UsbDeviceInterface(index, device);
        if (fetched == UsbHostSource::Fetch::NoMoreItems) break;
        if (fetched == UsbHostSource::Fetch::Failed) continue;  // this device only
        // A device without description, driver key or interface ends the snapshot.
        if (!device.deviceDescription || !device.driverKey || !device.devicePath) break;
        auto entry = std::make_unique<UsbInterfaceEntry>();
        entry->friendlyName = std::move(device.friendlyName);
        entry->deviceDescription = std::move(*device.deviceDescription);
        entry->driverKey = std::move(*device.driverKey);
        entry->devicePath = std::move(*device.devicePath);
        list.entries.push_back(std::move(entry));
    }
}

void FreeInterfaceSnapshot(UsbInterfaceList& list, UsbHostSource& source) {
    if (list.hasDeviceSet) source.CloseUsbDeviceInterfaces();
    list.hasDeviceSet = false;
    list.entries.clear();
}

const UsbInterfaceEntry* FindInterfaceByDriverKey(const UsbInterfaceList& list, const std::string& driverKey) {
    for (const auto& entry : list.entries) {
        if (EqualsIgnoringCase(entry->driverKey, driverKey)) return entry.get();
    }
    return nullptr;
}

std::optional<StringDescriptorNode> FetchStringDescriptor(UsbHostSource& source, UsbHandle hub, uint32_t port,
                                                          uint8_t index, uint16_t languageId) {
    std::array<uint8_t, STRING_REQUEST_SIZE> buffer{};
    PutLE32(buffer.data(), port);
    PutLE16(buffer.data() + 6, static_cast<uint16_t>(0x0300 | index));
    PutLE16(buffer.data() + 8, languageId);
    PutLE16(buffer.data() + 10, static_cast<uint16_t>(kStringDescriptorMax));
    uint32_t returned = 0;
    if (!source.DeviceIoControl(hub, USB_QUERY_DESCRIPTOR_FROM_CONNECTION, buffer.data(), STRING_REQUEST_SIZE,
                                STRING_REQUEST_SIZE, returned)) {
        return std::nullopt;
    }
    if (returned < DESCRIPTOR_REQUEST_SIZE + 2 || returned > STRING_REQUEST_SIZE) return std::nullopt;
    const uint8_t* descriptor = buffer.data() + DESCRIPTOR_REQUEST_SIZE;
    const uint8_t length = descriptor[0];
    if (descriptor[1] != kStringDescriptorType || length != returned - DESCRIPTOR_REQUEST_SIZE || length % 2 != 0) {
        return std::nullopt;
    }
    StringDescriptorNode node;
    node.descriptorIndex = index;
    node.languageId = languageId;
    node.descriptor.assign(descriptor, descriptor + length);
    return node;
}

std::optional<StringDescriptorList> FetchStringDescriptors(UsbHostSource& source, UsbHandle hub, uint32_t port,
                                                           const uint8_t* deviceDescriptor) {
    auto table = FetchStringDescriptor(source, hub, port, 0, 0);
    if (!table) return std::nullopt;
    StringDescriptorList list;
    list.push_back(std::move(*table));
    std::vector<uint16_t> languages;
    const std::vector<uint8_t>& tableBytes = list.front().descriptor;
    for (size_t i = 2; i + 1 < tableBytes.size(); i += 2) languages.push_back(GetLE16(tableBytes.data() + i));

    auto fetchIndex = [&](uint8_t index) {
        if (index == 0) return;
        for (const auto& node : list) {
            if (node.descriptorIndex == index) return;
        }
        for (uint16_t language : languages) {
            auto node = FetchStringDescriptor(source, hub, port, index, language);
            if (!node) break;
            list.push_back(std::move(*node));
        }
    };
    fetchIndex(deviceDescriptor[DEVICE_DESCRIPTOR_MANUFACTURER_INDEX]);
    fetchIndex(deviceDescriptor[DEVICE_DESCRIPTOR_PRODUCT_INDEX]);
    fetchIndex(deviceDescriptor[DEVICE_DESCRIPTOR_SERIAL_NUMBER_INDEX]);
    return list;
}

void CollectUsbDevices(const UsbTree& tree, std::vector<UsbDeviceRecord>& devices) {
    devices.clear();
    if (tree.connectedCount == 0) return;
    for (const auto& node : tree.devices) {
        if (node->kind != NODE_DEVICE || node->port.ConnectionStatus() != DEVICE_CONNECTED) continue;
        const uint8_t* descriptor = node->port.DeviceDescriptor();
        UsbDeviceRecord record;
        record.vendorId = GetLE16(descriptor + DEVICE_DESCRIPTOR_VENDOR);
        record.productId = GetLE16(descriptor + DEVICE_DESCRIPTOR_PRODUCT);
        if (node->interfaceEntry != nullptr) {
            const UsbInterfaceEntry& entry = *node->interfaceEntry;
            record.deviceName =
                TruncateNarrow(entry.friendlyName ? *entry.friendlyName : entry.deviceDescription, USB_RECORD_TEXT_MAX);
        }
        record.manufacturer = StringText(node->port.strings, descriptor[DEVICE_DESCRIPTOR_MANUFACTURER_INDEX]);
        record.product = StringText(node->port.strings, descriptor[DEVICE_DESCRIPTOR_PRODUCT_INDEX]);
        record.serialNumber = StringText(node->port.strings, descriptor[DEVICE_DESCRIPTOR_SERIAL_NUMBER_INDEX]);
        record.location = FormatUsbLocation(node->location);
        devices.push_back(std::move(record));
    }
}

}  // namespace tolvane

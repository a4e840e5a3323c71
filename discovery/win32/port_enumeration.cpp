#include "discovery/win32/port_enumeration.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

namespace tolvane {

bool ReadDeviceStringProperty(PortDeviceSource& source, PortProperty property, std::string& field) {
    std::array<uint8_t, PORT_PROPERTY_BUFFER_SIZE> buffer{};
    uint32_t type = 0;
    uint32_t size = 0;
    if (!source.ReadProperty(property, type, buffer.data(), static_cast<uint32_t>(buffer.size()), size)) return false;
    if (type == PROPERTY_TYPE_STRING) {
        // Up to the first NUL, and never past what the buffer holds.
        const auto* text = reinterpret_cast<const char*>(buffer.data());
        field.assign(text, strnlen(text, std::min<size_t>(size, buffer.size())));
    }
    return true;
}

bool EnumeratePorts(PortReceiver& receiver, PortDeviceSource& source, PortClass portClass) {
    if (!source.OpenClass(portClass)) return false;
    bool result = false;
    try {
        for (uint32_t index = 0;; ++index) {
            const PortDeviceSource::Fetch fetched = source.FetchDevice(index);
            if (fetched != PortDeviceSource::Fetch::Device) {
                result = fetched == PortDeviceSource::Fetch::NoMoreItems;
                break;
            }
            PortEntry entry;
            if (ReadDeviceStringProperty(source, PortProperty::FriendlyName, entry.friendlyName)) {
                entry.propertiesFound |= PORT_PROP_FRIENDLYNAME;
            }
            if (ReadDeviceStringProperty(source, PortProperty::Service, entry.service)) {
                entry.propertiesFound |= PORT_PROP_SERVICE;
            }
            if (ReadDeviceStringProperty(source, PortProperty::PortName, entry.portName)) {
                entry.propertiesFound |= PORT_PROP_PORTNAME;
            }
            CompletePortEntry(entry);
            receiver.AddPort(entry);
        }
    } catch (const std::bad_alloc&) {
        result = false;
    }
    source.CloseClass();
    return result;
}

}  // namespace tolvane

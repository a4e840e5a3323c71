/*
 * Appends one port to whatever the system's port class lists. FetchDevice walks the system's
 * devices until they end, then returns the simulated one, and records in m_current which of the
 * two ReadProperty must answer for. A property can therefore be read only after a fetch that
 * returned a device.
 */
#include "app/simulated_port_source.h"

#include <cstring>

namespace tolvane {

std::string SimulatedPortFriendlyName(int comNumber) {
    return "Simulated Quarnel device (COM" + std::to_string(comNumber) + ")";
}

bool SimulatedPortSource::OpenClass(PortClass portClass) {
    CloseClass();
    m_systemOpen = m_system.OpenClass(portClass);
    m_open = true;
    return true;
}

PortDeviceSource::Fetch SimulatedPortSource::FetchDevice(uint32_t index) {
    if (!m_open) return Fetch::Failed;
    m_current = Current::None;
    // A system class that did not open counts as empty, which puts the simulated port at index 0.
    if (!m_systemOpen) m_systemCount = 0;
    if (!m_systemCount || index < *m_systemCount) {
        const Fetch fetched = m_system.FetchDevice(index);
        if (fetched != Fetch::NoMoreItems) {
            if (fetched == Fetch::Device) m_current = Current::System;
            return fetched;
        }
        m_systemCount = index;
    }
    // With three system ports, index 3 is the simulated one and 4 ends the list.
    if (index != *m_systemCount) return Fetch::NoMoreItems;
    m_current = Current::Simulated;
    return Fetch::Device;
}

bool SimulatedPortSource::ReadProperty(PortProperty property, uint32_t& type, uint8_t* buffer, uint32_t capacity,
                                       uint32_t& size) {
    if (m_current == Current::System) return m_system.ReadProperty(property, type, buffer, capacity, size);
    if (m_current != Current::Simulated) return false;
    std::string value;
    switch (property) {
        case PortProperty::PortName: value = "COM" + std::to_string(m_comNumber); break;
        case PortProperty::FriendlyName: value = SimulatedPortFriendlyName(m_comNumber); break;
        case PortProperty::Service: value = "Serial"; break;
    }
    // The size includes the NUL: COM7 needs 5 bytes. A smaller buffer fails and leaves size
    // untouched.
    const size_t needed = value.size() + 1;
    if (buffer == nullptr || needed > capacity) return false;
    std::memcpy(buffer, value.c_str(), needed);
    type = PROPERTY_TYPE_STRING;
    size = static_cast<uint32_t>(needed);
    return true;
}

void SimulatedPortSource::CloseClass() {
    if (m_systemOpen) m_system.CloseClass();
    m_systemOpen = false;
    m_open = false;
    m_systemCount.reset();
    m_current = Current::None;
}

}  // namespace tolvane

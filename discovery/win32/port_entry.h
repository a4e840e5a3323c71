// One serial port found by the enumeration, and how its properties become a port entry.
#pragma once

#include <cstdint>
#include <string>

#include "discovery/system_port.h"
#include "serial/com_number.h"

namespace tolvane {

inline constexpr uint32_t PORT_PROP_PORTNAME = 0x01;
inline constexpr uint32_t PORT_PROP_FRIENDLYNAME = 0x02;
inline constexpr uint32_t PORT_PROP_SERVICE = 0x04;

// Every property is read into a buffer of this size; a longer value counts as not obtained.
inline constexpr uint32_t PORT_PROPERTY_BUFFER_SIZE = 1024;

struct PortEntry {
    uint32_t propertiesFound = 0;
    int32_t portNumber = -1;  // COM number and service mark; -1 without a "COM" port name
    std::string portName;
    std::string friendlyName;
    std::string service;
};

// Completes an entry whose properties have been read: the port name from the friendly name
// when "PortName" was missing, the COM number (ComNameRule::PortProperty), and the service
// mark.
void CompletePortEntry(PortEntry& entry);

}  // namespace tolvane

// Walks one device class of the system's serial ports and hands every device, as a port
// entry, to a receiver (the port list). Keeps nothing and decides nothing about what is shown.
#pragma once

#include <cstdint>

#include "discovery/win32/port_entry.h"

namespace tolvane {

// The two classes a port-list rebuild walks, in this order.
enum class PortClass {
    ComPortInterface,  // devices exposing the COM port device interface
    PortsSetupClass,   // devices installed in the "Ports (COM & LPT)" setup class
};

enum class PortProperty { FriendlyName, Service, PortName };

inline constexpr uint32_t PROPERTY_TYPE_STRING = 1;  // REG_SZ

// Where the devices and their properties come from: SetupAPI on Windows, sysfs on Linux.
class PortDeviceSource {
public:
    enum class Fetch { Device, NoMoreItems, Failed };

    virtual ~PortDeviceSource() = default;
    // A rebuild of the port list walks both classes between these two calls; a source may
    // read the system once for both.
    virtual void BeginRebuild() {}
    virtual void EndRebuild() {}
    // Opens the set of present devices of the class; false if it cannot be opened.
    virtual bool OpenClass(PortClass portClass) = 0;
    // Makes device `index` of the open set current.
    virtual Fetch FetchDevice(uint32_t index) = 0;
    // Reads a property of the current device into `buffer` (capacity bytes). True on success,
    // with the value's type and its size in bytes; a value longer than the buffer fails.
    virtual bool ReadProperty(PortProperty property, uint32_t& type, uint8_t* buffer, uint32_t capacity,
                              uint32_t& size) = 0;
    virtual void CloseClass() = 0;
};

class PortReceiver {
public:
    virtual ~PortReceiver() = default;
    // Judges one port; may rewrite entry.friendlyName.
    virtual void AddPort(PortEntry& entry) = 0;
};

// True when the class was walked to its end.
bool EnumeratePorts(PortReceiver& receiver, PortDeviceSource& source, PortClass portClass);

// Reads one string property into `field`. Returns the read's success: a value of another
// type counts as obtained and leaves the field empty.
bool ReadDeviceStringProperty(PortDeviceSource& source, PortProperty property, std::string& field);

}  // namespace tolvane

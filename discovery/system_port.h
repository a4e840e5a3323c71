// The seam between the port list and the system: the serial ports present, as a serial-port
// library lists them. Each system builds this list its own way (Linux from sysfs, Windows
// from SetupAPI and the USB hub walk); the port list's rules (the maker's filter, labels,
// order, the selection) take it as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvane {

// Where a port sits on USB: the USB device that serves it.
struct UsbPortPlace {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    // The device's own strings, made safe for display (DisplaySafe); empty when it reports none.
    std::string manufacturer;
    std::string product;
    std::string serialNumber;
    std::string location;  // "<bus>-<port>[.<port>...]" ("1-2.3"); empty when unknown
};

struct SystemPort {
    std::string node;          // what opens it: "/dev/ttyACM0", or "COM3" where ports have COM names
    std::string friendlyName;  // the system's description, made safe for display
    // The name of the driver service that serves the port; none when the system does not say.
    std::optional<std::string> service;
    int comNumber = -1;               // the port's COM number; below 1 when it has none
    std::optional<UsbPortPlace> usb;  // none for a port not on USB (or not known to be)
};

// One look at the system. `complete` is false when the system could not be asked to the end;
// the ports found before that are listed all the same.
struct PortScan {
    std::vector<SystemPort> ports;
    bool complete = true;
};

class PortSource {
public:
    virtual ~PortSource() = default;
    // The ports present now, in the system's order; a port may be listed twice (Windows'
    // two device classes both list most ports), the port list keeps the first.
    virtual PortScan ListPorts() = 0;
};

// Bit 16 of a port list entry's data: the port's driver service is known and is not "Serial".
// The COM number stays in bits 0-15 (PORT_NUMBER_MASK, ComNumberOf).
inline constexpr int32_t PORT_NOT_SERIAL_SERVICE = 0x10000;

// True when the port is served by a driver other than the standard serial one.
bool HasNonSerialService(const SystemPort& port);

// Compares ASCII letters without regard to case.
bool EqualsIgnoringCase(const std::string& a, const std::string& b);

}  // namespace tolvane

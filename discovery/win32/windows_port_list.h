// The port list's ports on Windows: the serial port enumeration of both port classes
// (SetupAPI), each port tied to the connected USB device that names it, found by the USB hub
// walk and its records (UsbTree, UsbDeviceRecord). Plain logic over the two sources, so it is
// built and tested on every system against recorded or table-driven answers.
#pragma once

#include <string>
#include <vector>

#include "discovery/system_port.h"
#include "discovery/win32/port_enumeration.h"
#include "discovery/win32/usb_identification.h"
#include "discovery/win32/usb_source.h"

namespace tolvane {

// The COM numbers `deviceName` names, in the order it names them: each "COMn" with the whole
// digit run after it, so a name that says COM12 names 12 and not 1. A search, not a
// ComNameRule: the names sit inside a friendly name ("Quarnel Debug Probe (COM65)"), so
// "COM" is matched in upper case as in ComNameRule::PortProperty, but only digits right after
// it count (other text after "COM" is just text, not a 0 as atoi would make it), without a
// leading zero, at most 9 so none overflows. COM0 and numbers beyond 16 bits are found too;
// no listed port has them, so they match none.
std::vector<int> ComNumbersNamedIn(const std::string& deviceName);
// True when `deviceName` names COM `comNumber`.
bool NamesComPort(const std::string& deviceName, int comNumber);

// One look: the USB tree is built, its connected devices collected, both port classes
// enumerated (the COM port interface class, then the Ports setup class) and the tree released.
// Each port entry becomes a SystemPort, in enumeration order, a port both classes list twice;
// its USB place is that of the first connected device whose name names its COM number and
// whose manufacturer is the maker's, else of the first device that names it. Texts are made
// safe for display. Complete when both classes were walked to their end.
class WindowsPortList : public PortSource {
public:
    WindowsPortList(PortDeviceSource& ports, UsbHostSource& usb) : m_ports(ports), m_usb(usb) {}

    PortScan ListPorts() override;

private:
    PortDeviceSource& m_ports;
    UsbHostSource& m_usb;
    std::vector<UsbDeviceRecord> m_usbDevices;  // the connected devices of the last look
};

}  // namespace tolvane

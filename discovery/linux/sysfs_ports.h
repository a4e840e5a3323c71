// The system's serial ports on Linux, read from sysfs, as the port enumeration sees them.
//
// Which ports: every entry of <root>/class/tty that
//   - has a `device` link that resolves inside the root (a tty backed by hardware; consoles,
//     virtual terminals and pseudo-terminals have none),
//   - is not a serial-core placeholder: unless it is on USB (see FriendlyName), its `type`
//     attribute, where there is one, does not read 0 (PORT_UNKNOWN, a UART slot without a
//     UART behind it), and
//   - has a name the COM-number rule maps (ttyS<n>, ttyACM<n>, ttyUSB<n>; see
//     serial/com_number.h).
// Listed in natural order of their names (ttyS2 before ttyS10). Both port classes list the
// same ports; the port list drops the second sighting. The list is read when a class is
// opened and kept until it is closed: each opening is one walk of the tree, which reads each
// entry it needs once (a USB device's `product` once for all its ttys). Within a rebuild of
// the port list (BeginRebuild to EndRebuild) the tree is read once: the second class lists
// what the first read. A reader shared with the SysfsUsbSource lets the ports be read inside
// the USB source's walk, from the directories and links it has already looked at.
//
// Properties of a port <name> whose COM number is n (all text, PROPERTY_TYPE_STRING):
//   PortName      "COM<n>", n = ComNumberForNode("/dev/<name>").
//   FriendlyName  On USB (the tty's `device`, or a directory above it, holds a regular file
//                 `idVendor`; the first such directory is the USB device): that USB
//                 device's `product` (at most 255 bytes), or "USB Serial Device" without one,
//                 then " (<name>) (COM<n>)": "Quarnel Debug Probe (ttyACM0) (COM65)".
//                 Otherwise "Communications Port (<name>) (COM<n>)".
//   Service       The last part of the `driver` link of the tty's `device` (cdc_acm sits on
//                 the USB interface; usb-serial drivers such as ftdi_sio on the ttyUSB port
//                 device). Devices of the serial core's own "serial-base" bus (the port and
//                 controller devices of newer kernels, drivers "port" and "ctrl") are passed
//                 over to the hardware device above them. A tty not on USB whose driver is a
//                 UART driver (serial8250, serial, 8250*, any name holding "serial" or "uart")
//                 reads "Serial"; every other driver, and every USB driver (cdc_acm, ftdi_sio,
//                 cp210x, pl2303, ch341, usbserial_generic, ...), keeps its own name, so the
//                 port list marks the port as not served by the serial driver. No driver
//                 link: the property is not obtained.
// A value that does not fit the caller's buffer with its NUL is not obtained either.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "discovery/port_enumeration.h"
#include "discovery/linux/sysfs_reader.h"

namespace tolvane {

class SysfsPortSource : public PortDeviceSource {
public:
    explicit SysfsPortSource(std::string sysfsRoot = "/sys");
    // Reads through `sysfs`, which a SysfsUsbSource may share.
    explicit SysfsPortSource(std::shared_ptr<const SysfsReader> sysfs);

    void BeginRebuild() override;
    void EndRebuild() override;

    // False when <root>/class/tty cannot be listed.
    bool OpenClass(PortClass portClass) override;
    Fetch FetchDevice(uint32_t index) override;
    bool ReadProperty(PortProperty property, uint32_t& type, uint8_t* buffer, uint32_t capacity,
                      uint32_t& size) override;
    void CloseClass() override;

private:
    struct Port {
        std::string portName;
        std::string friendlyName;
        std::optional<std::string> service;
    };

    // What the walk under way learnt about one directory on the way up from a tty's device.
    struct DirFacts {
        std::optional<bool> usb;  // holds `idVendor`
        std::optional<std::optional<std::string>> subsystem;  // the last part of the link's target
        std::optional<std::optional<std::string>> driver;
    };

    std::optional<Port> ReadPort(const SysfsNode* classDir, std::string_view name);
    const SysfsNode* UsbDeviceAbove(const SysfsNode* device);
    std::optional<std::string> DriverOf(const SysfsNode* device);

    // Reads the ports into m_ports in one walk; false when class/tty cannot be listed.
    bool ReadPorts();

    std::shared_ptr<const SysfsReader> m_reader;
    const SysfsReader& m_sysfs;
    std::unordered_map<const SysfsNode*, DirFacts> m_dirs;  // for the walk under way
    bool m_open = false;
    bool m_rebuilding = false;
    std::optional<std::vector<Port>> m_rebuildPorts;  // what this rebuild read
    std::vector<Port> m_ports;
    std::optional<size_t> m_current;
};

}  // namespace tolvane

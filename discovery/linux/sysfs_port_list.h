// The system's serial ports on Linux, read straight from sysfs (the real /sys, or a tree of the
// same shape below another root).
//
// Which ports: every entry of <root>/class/tty that
//   - has a `device` link that resolves inside the root (a tty backed by hardware; consoles,
//     virtual terminals and pseudo-terminals have none),
//   - is not a serial-core placeholder: unless it is on USB, its `type` attribute, where there
//     is one, does not read 0 (PORT_UNKNOWN, a UART slot without a UART behind it), and
//   - has a name the COM-number rule maps (ttyS<n>, ttyACM<n>, ttyUSB<n>; see
//     serial/com_number.h). This is the one place Linux discovery gives a port its number.
// Listed once each, in natural order of their names (ttyS2 before ttyS10).
//
// What a port <name> with COM number n carries:
//   node          "/dev/<name>"
//   comNumber     n = ComNumberForNode("/dev/<name>")
//   usb           On USB (the tty's `device`, or a directory above it, holds a regular file
//                 `idVendor`; the first such directory is the USB device), when the kernel
//                 enumerated the device and it is on the bus: `descriptors` starts with a
//                 device descriptor and holds a whole configuration after it, and the
//                 device's directory is named "<bus>-<port>[.<port>...]", is the one
//                 bus/usb/devices/<name> leads to, and sits on a port its hub has (`maxchild`,
//                 at most 255; a hub is of the hub class, or has a hub interface and ports),
//                 and so on up to the root hub usb<bus>. Then
//                 vendorId, productId     idVendor, idProduct of the device descriptor
//                 manufacturer, product,  `manufacturer`, `product`, `serial`, each where the
//                 serialNumber            descriptor names a string for it (iManufacturer,
//                                         iProduct, iSerialNumber not 0), as a string
//                                         descriptor holds them: at most 126 UTF-16 units,
//                                         then at most 255 bytes (bytes that are not UTF-8
//                                         become U+FFFD)
//                 location                the device's name: "1-2.3"
//   friendlyName  On USB: the device's `product` (at most 255 bytes), or "USB Serial Device"
//                 without one, then " (<name>) (COM<n>)": "Quarnel Debug Probe (ttyACM0)
//                 (COM65)". Otherwise "Communications Port (<name>) (COM<n>)".
//   service       The last part of the `driver` link of the tty's `device` (cdc_acm sits on
//                 the USB interface; usb-serial drivers such as ftdi_sio on the ttyUSB port
//                 device). Devices of the serial core's own "serial-base" bus (the port and
//                 controller devices of newer kernels, drivers "port" and "ctrl") are passed
//                 over to the hardware device above them. A tty not on USB whose driver is a
//                 UART driver (serial8250, serial, 8250*, any name holding "serial" or "uart")
//                 reads "Serial"; every other driver, and every USB driver (cdc_acm, ftdi_sio,
//                 cp210x, pl2303, ch341, usbserial_generic, ...), keeps its own name, so the
//                 port list marks the port as not served by the serial driver. No driver
//                 link: none.
// Every text is made safe for display (DisplaySafe). Each look is one walk of the tree, which
// reads each entry it needs once (a USB device's attributes once for all its ttys).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "discovery/linux/sysfs_reader.h"
#include "discovery/system_port.h"

namespace tolvane {

class SysfsPortList : public PortSource {
public:
    explicit SysfsPortList(std::string sysfsRoot = "/sys");
    explicit SysfsPortList(std::shared_ptr<const SysfsReader> sysfs);

    // Not complete when <root>/class/tty cannot be listed.
    PortScan ListPorts() override;

private:
    // What the walk under way learnt about one directory on the way up from a tty's device.
    struct DirFacts {
        std::optional<bool> usb;                              // holds `idVendor`
        std::optional<std::optional<std::string>> subsystem;  // the last part of the link's target
        std::optional<std::optional<std::string>> driver;
        std::optional<std::optional<UsbPortPlace>> place;  // for a USB device, once looked at
    };

    std::optional<SystemPort> ReadPort(const SysfsNode* classDir, std::string_view name);
    const SysfsNode* UsbDeviceAbove(const SysfsNode* device);
    std::optional<std::string> DriverOf(const SysfsNode* device);
    const std::optional<UsbPortPlace>& PlaceOf(const SysfsNode* usbDevice);
    bool OnTheBus(const SysfsNode* device);
    bool IsHub(const SysfsNode* device);
    uint32_t PortCount(const SysfsNode* hub);

    std::shared_ptr<const SysfsReader> m_reader;
    const SysfsReader& m_sysfs;
    std::unordered_map<const SysfsNode*, DirFacts> m_dirs;  // for the walk under way
};

// A USB string as sysfs gives it, bounded as a string descriptor bounds it (at most 126
// UTF-16 units; bytes that are not UTF-8 become U+FFFD), then to 255 bytes, made safe to show.
std::string UsbStringText(const std::string& raw);

// True for a kernel USB device name: "<bus>-<port>[.<port>...]", numbers without a sign.
bool IsUsbDeviceName(std::string_view name);

}  // namespace tolvane

// Builds sysfs-shaped trees in a scratch directory for the Linux discovery sources: host
// controllers with their root hubs, USB devices and hubs on hub ports, CDC ACM and
// usb-serial ttys, UARTs, laid out with the directories, attributes and relative links the
// kernel uses (bus/usb/devices/1-2 -> ../../../devices/pci0000:00/0000:00:14.0/usb1/1-2,
// class/tty/ttyACM0 -> ../../devices/.../1-2:1.0/tty/ttyACM0, `device`, `driver` and
// `subsystem` links).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::discovery_test {

using Bytes = std::vector<uint8_t>;

struct UsbDeviceShape {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::optional<std::string> manufacturer;  // no attribute file when absent
    std::optional<std::string> product;
    std::optional<std::string> serial;
    // The device descriptor names its strings (indexes 1, 2, 3) even where the attribute is
    // absent, as when the kernel could not read them; otherwise an absent string has index 0.
    bool indexesWithoutText = false;
    uint8_t deviceClass = 0;
    std::string speed = "12";
    std::vector<int> acmTtys;        // one CDC ACM function (control and data interface) per ttyACM<n>
    std::vector<int> usbSerialTtys;  // one usb-serial interface per ttyUSB<n>
    std::string usbSerialDriver = "ftdi_sio";
    int hubPorts = 0;  // a hub: class 09, `maxchild`, a hub interface
};

// The 18-byte device descriptor the fixture writes for `shape`.
Bytes DeviceDescriptorFor(const UsbDeviceShape& shape);
// The configuration descriptor set the fixture writes for `shape`.
Bytes ConfigurationFor(const UsbDeviceShape& shape);

class SysfsFixture {
public:
    SysfsFixture();
    ~SysfsFixture();
    SysfsFixture(const SysfsFixture&) = delete;
    SysfsFixture& operator=(const SysfsFixture&) = delete;

    std::string Root() const { return m_root.string(); }

    // A PCI host controller `pci` ("0000:00:14.0") with root hub usb<bus> of `ports` ports.
    // Called twice with the same `pci`, it gives the controller a second root hub.
    void AddHostController(const std::string& pci, int bus, int ports);
    // A device on `port` of `hub` ("usb1", "1-3"); returns its name ("1-2", "1-3.2").
    std::string AddDevice(const std::string& hub, int port, const UsbDeviceShape& shape);
    // An external hub of `ports` ports; returns its name.
    std::string AddHub(const std::string& hub, int port, int ports);
    // UART ttyS<index> as newer kernels show it: a PNP device (driver "serial") holding the
    // serial core's controller and port devices (bus serial-base), the tty under the port.
    void AddUart(int index, int type);
    // UART ttyS<index> whose `device` is a platform device with driver `driver` (older kernels).
    void AddPlatformUart(int index, const std::string& driver, int type);
    // A serial8250 slot without a UART: ttyS<index> with type 0.
    void AddPlaceholderUart(int index);
    // A tty without a `device` link (virtual console, pseudo-terminal master).
    void AddVirtualTty(const std::string& name);

    // The directory of a USB device or root hub, relative to the root.
    std::string DirOf(const std::string& usbName) const;

    // Raw edits for odd trees; paths are relative to the root.
    void WriteFile(const std::string& relative, const std::string& content) const;
    void WriteBytes(const std::string& relative, const Bytes& content) const;
    void Link(const std::string& relative, const std::string& target) const;                // target taken as is
    void LinkInside(const std::string& relative, const std::string& targetRelative) const;  // made relative
    void Remove(const std::string& relative) const;
    void MakeDir(const std::string& relative) const;

private:
    void AddDriverLink(const std::string& dir, const std::string& bus, const std::string& driver) const;
    void AddInterface(const std::string& device, const std::string& name, int number, uint8_t interfaceClass,
                      const std::string& driver) const;
    void AddDeviceLink(const std::string& ttyDir, const std::string& device) const;
    void AddTtyClassEntry(const std::string& name, const std::string& ttyDir) const;

    std::filesystem::path m_root;
    std::map<std::string, std::string> m_usbDirs;  // usb name -> directory
    std::map<int, int> m_nextAddress;              // bus -> next devnum
};

}  // namespace tolvane::discovery_test

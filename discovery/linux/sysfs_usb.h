// The USB host controllers, hubs and devices on Linux, read from sysfs under
// <root>/bus/usb/devices, answered as the host controller and hub I/O controls answer them.
//
// Names. A root hub is "usb<B>" (bus B); a device is "<B>-<p>" on port p of root hub usb<B>,
// and "<H>.<p>" on port p of hub "<H>" ("1-2", then "1-2.3"); its interfaces are "<dev>:<c>.<i>"
// and are never taken for devices. A device is present on a port when
// <root>/bus/usb/devices/<name> resolves (inside the root) to a directory right below its
// hub's directory.
//
// Host controllers. One controller entry per root hub, in order of bus number: the Windows
// model has one root hub per controller, while an xHCI controller here has two (its USB 2
// and its SuperSpeed bus). The walk drops a controller whose driver key it has seen, so both
// entries carry the root hub's name in their key and both buses are walked.
//
// | Request                                  | Answered from                                      |
// |------------------------------------------|----------------------------------------------------|
// | HostControllerPath(i)                    | "hc:usb<B>" for the i-th root hub usb<B> by B      |
// | GET_HCD_DRIVERKEY_NAME (controller)      | the controller directory (the root hub's parent)   |
// |                                          | relative to the root, ":", the root hub's name:    |
// |                                          | "devices/pci0000:00/0000:00:14.0:usb1"             |
// | GET_ROOT_HUB_NAME (controller)           | "usb<B>"; opened again as "\\.\usb<B>"             |
// | GET_NODE_INFORMATION (hub)               | NodeType UsbHub; hub descriptor length 9, type     |
// |                                          | 0x29, bNumberOfPorts = `maxchild` (at most 255),   |
// |                                          | other descriptor fields 0; HubIsBusPowered = an    |
// |                                          | external hub whose `bmAttributes` lacks 0x40       |
// | GET_NODE_CONNECTION_INFORMATION_EX (hub) | port outside 1..bNumberOfPorts: fails. Empty port: |
// |                                          | status NoDeviceConnected, all else 0. Present:     |
// |                                          | device descriptor = first 18 bytes of              |
// |                                          | `descriptors` (status DeviceFailedEnumeration      |
// |                                          | when those are not a device descriptor), Current-  |
// |                                          | ConfigurationValue = `bConfigurationValue` (empty: |
// |                                          | 0), Speed from `speed` (1.5 low, 12 full, 480      |
// |                                          | high, 5000 and up super; anything else full),      |
// |                                          | DeviceIsHub = bDeviceClass 09 (from the device     |
// |                                          | descriptor), or `maxchild` > 0 on a device with an |
// |                                          | interface of class 09 in `descriptors`; without a  |
// |                                          | device descriptor: the `bDeviceClass` attribute 09 |
// |                                          | or `maxchild` > 0,                                 |
// |                                          | DeviceAddress = `devnum`, no open pipes            |
// | GET_NODE_CONNECTION_INFORMATION (hub)    | fails (the EX form is always answered)             |
// | GET_NODE_CONNECTION_DRIVERKEY_NAME (hub) | the device's directory relative to the root        |
// |                                          | ("devices/pci0000:00/0000:00:14.0/usb1/1-2"); when |
// |                                          | that is 256 characters or longer,                  |
// |                                          | "bus/usb/devices/<name>". Empty port: fails        |
// | GET_NODE_CONNECTION_NAME (hub)           | a hub on the port: its name ("1-2"); else fails    |
// | GET_DESCRIPTOR_FROM_NODE_CONNECTION      | type 1: the device descriptor; type 2, index k:    |
// |   (hub)                                  | the k-th configuration set in `descriptors` after  |
// |                                          | the device descriptor (sets found by stepping      |
// |                                          | bLength to the next configuration descriptor, as   |
// |                                          | the set's own wTotalLength cannot be trusted);     |
// |                                          | type 3, index 0: one language, 0x0409; type 3,     |
// |                                          | index = iManufacturer / iProduct / iSerialNumber:  |
// |                                          | `manufacturer` / `product` / `serial` as UTF-16LE, |
// |                                          | cut to 126 code units, for any language ID.        |
// |                                          | min(wLength, size) bytes. Empty port, another type |
// |                                          | or index, a missing attribute: fails               |
// | BusNumber(root hub)                      | B of "usb<B>"                                      |
// | OpenUsbDeviceInterfaces                  | every device directory in bus/usb/devices (not     |
// |                                          | root hubs, not interfaces), in natural name order  |
// |   deviceDescription                      | `product` (at most 255 bytes); without one "USB    |
// |                                          | Composite Device" when `bNumInterfaces` > 1, else  |
// |                                          | "USB Device"                                       |
// |   driverKey                              | as GET_NODE_CONNECTION_DRIVERKEY_NAME              |
// |   devicePath                             | "usbdev:" and the directory relative to the root   |
// |   friendlyName                           | with ttys below its interfaces (the entries of     |
// |                                          | class/tty whose directory lies below               |
// |                                          | <dev>:<c>.<i>: <dev>:<c>.<i>/tty/ttyACM<n>,        |
// |                                          | <dev>:<c>.<i>/ttyUSB<n>/tty/ttyUSB<n>): the        |
// |                                          | description and                                    |
// |                                          | " (COM<n>)" per tty in COM order: "Quarnel Debug   |
// |                                          | Probe (COM65) (COM66)", the description cut so the |
// |                                          | whole stays within 255 bytes; none without ttys    |
//
// Name records (the driver key and name queries) follow the platform's size rule: ActualLength
// is the whole record's size with the name's NUL; a shorter output buffer gets ActualLength
// and as much of the name as fits, and `returned` is the buffer's size. Every record is
// written only within the caller's output size, and a request whose sizes cannot hold its
// record fails. Text attributes are UTF-8 with the trailing newline removed; every file read
// is capped (see sysfs_reader.h).
//
// Walks. A walk of the bus begins with OpenUsbDeviceInterfaces, or with HostControllerPath(0)
// while no snapshot is open, or with a request when no walk is under way; it ends when the
// snapshot is closed or the next walk begins. It lists bus/usb/devices once and keeps what it
// reads: every request of one walk is answered from one reading of each entry.
// OpenUsbDeviceInterfaces reads each device's directory, the tty class and the attributes
// the tree walk asks for in one go; anything else is read when a request first needs it.
// Handles name their controller or hub, so a handle stays usable across walks and is
// answered from the walk under way.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "discovery/linux/sysfs_reader.h"
#include "discovery/usb_source.h"

namespace tolvane {

class SysfsUsbSource : public UsbHostSource {
public:
    explicit SysfsUsbSource(std::string sysfsRoot = "/sys");
    // Reads through `sysfs`, which a SysfsPortSource may share: the ports listed while this
    // source's walk is open come from the same reading of the tree.
    explicit SysfsUsbSource(std::shared_ptr<const SysfsReader> sysfs);
    ~SysfsUsbSource() override;
    SysfsUsbSource(const SysfsUsbSource&) = delete;
    SysfsUsbSource& operator=(const SysfsUsbSource&) = delete;

    // Index 0 reads the root hubs afresh; later indexes use that reading.
    std::optional<std::string> HostControllerPath(uint32_t index) override;

    bool OpenUsbDeviceInterfaces() override;
    Fetch UsbDeviceInterface(uint32_t index, UsbInterfaceDevice& device) override;
    void CloseUsbDeviceInterfaces() override;

    std::optional<UsbHandle> OpenDevice(const std::string& path) override;
    void CloseDevice(UsbHandle handle) override;
    bool DeviceIoControl(UsbHandle handle, uint32_t code, uint8_t* buffer, uint32_t inSize, uint32_t outSize,
                         uint32_t& returned) override;
    // B of a root hub named usb<B>.
    std::optional<uint32_t> BusNumber(const std::string& rootHubName) override;

private:
    struct Target {
        bool controller = false;
        std::string name;  // the root hub's name for a controller, the hub's name for a hub
    };

    // The text attributes a request may need, read at most once per walk.
    enum Attribute : size_t {
        ATTR_MAXCHILD,
        ATTR_DEVICE_CLASS,
        ATTR_CONFIGURATION_VALUE,
        ATTR_SPEED,
        ATTR_DEVNUM,
        ATTR_BM_ATTRIBUTES,
        ATTR_NUM_INTERFACES,
        ATTR_MANUFACTURER,
        ATTR_PRODUCT,
        ATTR_SERIAL,
        ATTR_COUNT
    };

    // A root hub, hub or device as the walk under way found it.
    struct Device {
        std::string name;
        const SysfsNode* dir = nullptr;
        std::optional<std::string> descriptors;  // empty when it cannot be read
        std::array<std::optional<std::optional<std::string>>, ATTR_COUNT> attributes;
        std::optional<std::string> driverKey;
    };

    // Starts a walk: forgets the last one and lists bus/usb/devices.
    void BeginWalk();
    // Drops what the walk read.
    void EndWalk();
    // The walk under way, begun now if there is none.
    void EnsureWalk();
    // The device `name` ("usb1", "1-2.3") if bus/usb/devices/<name> resolves inside the root.
    Device* Find(const std::string& name);
    Device* DeviceOnPort(const std::string& hub, uint32_t port);

    const std::optional<std::string>& Text(Device& device, Attribute attribute);
    std::optional<uint32_t> Number(Device& device, Attribute attribute, int base, uint32_t max);
    const std::string& Descriptors(Device& device);
    uint32_t PortCount(Device& device);
    bool IsHub(Device& device);
    const std::string& DriverKey(Device& device);
    // The COM numbers of the ttys in class/tty, by the interface directory they lie below;
    // read once per walk.
    const std::unordered_map<const SysfsNode*, std::vector<int>>& TtysByInterface();
    std::vector<int> ComNumbersOf(const Device& device);
    // Reads what the tree walk asks of a device, all at once.
    void Preload(Device& device);

    bool ControllerControl(const Target& target, uint32_t code, uint8_t* buffer, uint32_t outSize,
                           uint32_t& returned);
    bool HubControl(const Target& target, uint32_t code, uint8_t* buffer, uint32_t inSize, uint32_t outSize,
                    uint32_t& returned);
    bool NodeInformation(const Target& hub, uint8_t* buffer, uint32_t outSize, uint32_t& returned);
    bool ConnectionInformation(const Target& hub, uint8_t* buffer, uint32_t inSize, uint32_t outSize,
                               uint32_t& returned);
    bool ConnectionName(const Target& hub, bool driverKey, uint8_t* buffer, uint32_t inSize, uint32_t outSize,
                        uint32_t& returned);
    bool Descriptor(const Target& hub, uint8_t* buffer, uint32_t inSize, uint32_t outSize, uint32_t& returned);

    std::shared_ptr<const SysfsReader> m_reader;
    const SysfsReader& m_sysfs;
    // The walk under way.
    bool m_walking = false;
    const SysfsNode* m_busDir = nullptr;                        // bus/usb/devices
    const std::vector<std::string_view>* m_busNames = nullptr;  // its names, in natural order
    std::unordered_map<std::string, std::optional<Device>> m_devices;  // by name, as looked up
    std::vector<std::string> m_rootHubs;
    std::optional<std::unordered_map<const SysfsNode*, std::vector<int>>> m_ttys;
    std::optional<std::vector<UsbInterfaceDevice>> m_interfaces;
    std::map<UsbHandle, Target> m_handles;
    UsbHandle m_nextHandle = 1;
};

}  // namespace tolvane

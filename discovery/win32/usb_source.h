// Where the USB device tree comes from: the host controllers and the USB device interfaces
// the system lists, and the host controller and hub I/O controls, answered with the same
// records the Windows USB stack uses (USB_NODE_INFORMATION, USB_NODE_CONNECTION_INFORMATION_EX,
// USB_DESCRIPTOR_REQUEST and the name queries, little-endian, packed). Windows answers them
// itself; on Linux they are made from sysfs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tolvane {

// I/O control codes, under names of our own (the SDK's IOCTL_ names are macros);
// win32_usb_host_source.cpp asserts that each equals the SDK's value.
inline constexpr uint32_t USB_QUERY_HCD_DRIVERKEY_NAME = 0x220424;
inline constexpr uint32_t USB_QUERY_ROOT_HUB_NAME = 0x220408;
inline constexpr uint32_t USB_QUERY_NODE_INFORMATION = 0x220408;  // same code, sent to a hub
inline constexpr uint32_t USB_QUERY_CONNECTION_INFORMATION_EX = 0x220448;
inline constexpr uint32_t USB_QUERY_CONNECTION_INFORMATION = 0x22040C;
inline constexpr uint32_t USB_QUERY_CONNECTION_DRIVERKEY_NAME = 0x220420;
inline constexpr uint32_t USB_QUERY_CONNECTION_NAME = 0x220414;
inline constexpr uint32_t USB_QUERY_DESCRIPTOR_FROM_CONNECTION = 0x220410;

// Record sizes and offsets.
inline constexpr uint32_t USB_NODE_INFORMATION_SIZE = 76;
inline constexpr uint32_t NODE_INFO_NUMBER_OF_PORTS = 6;  // bNumberOfPorts of the hub descriptor
inline constexpr uint32_t CONNECTION_INFO_SIZE = 365;     // fixed part and 30 pipe entries
inline constexpr uint32_t CONNECTION_INFO_INDEX = 0;
inline constexpr uint32_t CONNECTION_INFO_DESCRIPTOR = 4;  // 18-byte device descriptor
inline constexpr uint32_t CONNECTION_INFO_CONFIGURATION = 22;
inline constexpr uint32_t CONNECTION_INFO_SPEED = 23;  // LowSpeed in the older record
inline constexpr uint32_t CONNECTION_INFO_IS_HUB = 24;
inline constexpr uint32_t CONNECTION_INFO_ADDRESS = 25;
inline constexpr uint32_t CONNECTION_INFO_OPEN_PIPES = 27;
inline constexpr uint32_t CONNECTION_INFO_STATUS = 31;
inline constexpr uint32_t CONNECTION_INFO_PIPES = 35;
inline constexpr uint32_t DESCRIPTOR_REQUEST_SIZE = 12;  // ConnectionIndex and the setup packet
inline constexpr uint32_t DEVICE_DESCRIPTOR_SIZE = 18;
inline constexpr uint32_t HCD_NAME_HEAD = 4;   // ActualLength
inline constexpr uint32_t NODE_NAME_HEAD = 8;  // ConnectionIndex, ActualLength
inline constexpr uint32_t STRING_REQUEST_SIZE = 267;

// Connection status values.
inline constexpr uint32_t NO_DEVICE_CONNECTED = 0;
inline constexpr uint32_t DEVICE_CONNECTED = 1;
inline constexpr uint32_t DEVICE_FAILED_ENUMERATION = 2;

// Offsets inside the device descriptor.
inline constexpr uint32_t DEVICE_DESCRIPTOR_CLASS = 4;
inline constexpr uint32_t DEVICE_DESCRIPTOR_VENDOR = 8;
inline constexpr uint32_t DEVICE_DESCRIPTOR_PRODUCT = 10;
inline constexpr uint32_t DEVICE_DESCRIPTOR_MANUFACTURER_INDEX = 14;
inline constexpr uint32_t DEVICE_DESCRIPTOR_PRODUCT_INDEX = 15;
inline constexpr uint32_t DEVICE_DESCRIPTOR_SERIAL_NUMBER_INDEX = 16;

using UsbHandle = intptr_t;

// One present device of the USB device interface class, as the system describes it.
struct UsbInterfaceDevice {
    std::optional<std::string> friendlyName;
    std::optional<std::string> deviceDescription;
    std::optional<std::string> driverKey;
    std::optional<std::string> devicePath;  // the interface's path; none if the interface is missing
};

class UsbHostSource {
public:
    enum class Fetch { Item, NoMoreItems, Failed };

    virtual ~UsbHostSource() = default;

    // The host controller interfaces, by index; nothing at the first failure or past the end.
    virtual std::optional<std::string> HostControllerPath(uint32_t index) = 0;

    // The present devices that expose the USB device interface, by index.
    virtual bool OpenUsbDeviceInterfaces() = 0;
    virtual Fetch UsbDeviceInterface(uint32_t index, UsbInterfaceDevice& device) = 0;
    virtual void CloseUsbDeviceInterfaces() = 0;

    // A controller or hub, by path ("\\.\" and the hub's name for hubs).
    virtual std::optional<UsbHandle> OpenDevice(const std::string& path) = 0;
    virtual void CloseDevice(UsbHandle handle) = 0;
    // One buffer serves as input (inSize bytes) and output (outSize bytes); `returned` is the
    // number of output bytes written.
    virtual bool DeviceIoControl(UsbHandle handle, uint32_t code, uint8_t* buffer, uint32_t inSize, uint32_t outSize,
                                 uint32_t& returned) = 0;

    // The number the system gives the bus below the root hub `rootHubName`, where it numbers
    // buses (Linux: B of usb<B>). Windows has none; the walk then numbers a bus by its
    // controller's place in the list, from 1.
    virtual std::optional<uint32_t> BusNumber(const std::string& rootHubName) {
        (void)rootHubName;
        return std::nullopt;
    }
};

}  // namespace tolvane

// Ties the USB tree's device ports to the system's USB device interfaces, reads the strings a
// device reports about itself, and collects one record per connected USB device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "discovery/win32/usb_tree.h"

namespace tolvane {

inline constexpr size_t USB_RECORD_TEXT_MAX = 255;

struct UsbDeviceRecord {
    int32_t kind = NODE_DEVICE;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::string manufacturer;  // at most 255 bytes; empty if none
    std::string product;
    std::string serialNumber;  // the iSerialNumber string; empty if none
    std::string deviceName;    // the interface's friendly name, else its device description
    std::string location;      // "<bus>-<port>[.<port>...]", as FormatUsbLocation writes it
};

void TakeInterfaceSnapshot(UsbInterfaceList& list, UsbHostSource& source);
void FreeInterfaceSnapshot(UsbInterfaceList& list, UsbHostSource& source);
// The first entry whose driver key equals `driverKey`, ASCII letters compared without regard
// to case; nothing if there is none.
const UsbInterfaceEntry* FindInterfaceByDriverKey(const UsbInterfaceList& list, const std::string& driverKey);

std::optional<StringDescriptorNode> FetchStringDescriptor(UsbHostSource& source, UsbHandle hub, uint32_t port,
                                                          uint8_t index, uint16_t languageId);
// The language table, then the manufacturer, product and serial number strings in every listed
// language.
std::optional<StringDescriptorList> FetchStringDescriptors(UsbHostSource& source, UsbHandle hub, uint32_t port,
                                                           const uint8_t* deviceDescriptor);

void CollectUsbDevices(const UsbTree& tree, std::vector<UsbDeviceRecord>& devices);

}  // namespace tolvane

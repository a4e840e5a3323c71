// A snapshot of the USB host controllers, hubs and hub ports at one moment, taken to learn,
// for every connected USB device, its descriptors, its strings, its device interface and its
// place on the bus.
// Built afresh for every port-list rebuild and released before the rebuild returns.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "discovery/win32/usb_source.h"

namespace tolvane {

enum UsbNodeKind : int32_t {
    NODE_HOST_CONTROLLER = 0,
    NODE_ROOT_HUB = 1,
    NODE_EXTERNAL_HUB = 2,
    NODE_DEVICE = 3,
};

// One present device of the USB device interface class.
struct UsbInterfaceEntry {
    std::optional<std::string> friendlyName;
    std::string deviceDescription;
    std::string driverKey;
    std::string devicePath;
};

// The snapshot of the USB device interface class, in enumeration order.
struct UsbInterfaceList {
    bool hasDeviceSet = false;
    std::vector<std::unique_ptr<UsbInterfaceEntry>> entries;
};

// One string descriptor as received: bLength, bDescriptorType (3), UTF-16LE code units.
struct StringDescriptorNode {
    uint8_t descriptorIndex = 0;  // 0 for the language table
    uint16_t languageId = 0;      // 0 for the language table
    std::vector<uint8_t> descriptor;
};

// The first node is always the language table.
using StringDescriptorList = std::vector<StringDescriptorNode>;

// What the walk collects for one hub port.
struct PortRecords {
    std::array<uint8_t, CONNECTION_INFO_SIZE> connectionInfo{};  // the EX form
    std::optional<std::vector<uint8_t>> configurationRequest;    // request head and the whole set
    std::optional<StringDescriptorList> strings;

    uint32_t ConnectionStatus() const;
    bool DeviceIsHub() const { return connectionInfo[CONNECTION_INFO_IS_HUB] != 0; }
    const uint8_t* DeviceDescriptor() const { return connectionInfo.data() + CONNECTION_INFO_DESCRIPTOR; }
};

struct HostControllerNode {
    UsbNodeKind kind = NODE_HOST_CONTROLLER;
    std::string driverKeyName;
};

struct HubNode {
    UsbNodeKind kind = NODE_ROOT_HUB;
    std::array<uint8_t, USB_NODE_INFORMATION_SIZE> nodeInformation{};
    std::string hubName;
    std::optional<PortRecords> port;  // an external hub: what was read for the port that holds it
};

// Where a device sits on the bus: its root hub's bus, then the port at each hub down to it.
struct UsbLocation {
    uint32_t bus = 0;
    std::vector<uint32_t> ports;
};

// "<bus>-<port>[.<port>...]" as Linux names devices ("1-2.3"); "<bus>" alone without ports.
std::string FormatUsbLocation(const UsbLocation& location);

struct UsbDeviceNode {
    UsbNodeKind kind = NODE_DEVICE;
    PortRecords port;
    const UsbInterfaceEntry* interfaceEntry = nullptr;  // borrowed from the tree's snapshot
    UsbLocation location;
};

// The tree root. Each list is in order of addition.
struct UsbTree {
    UsbInterfaceList deviceInterfaces;
    std::vector<std::unique_ptr<HostControllerNode>> hostControllers;
    std::vector<std::unique_ptr<UsbDeviceNode>> devices;  // every hub port that does not hold a hub
    std::vector<std::unique_ptr<HubNode>> rootHubs;
    std::vector<std::unique_ptr<HubNode>> externalHubs;  // each after every hub below it
    uint32_t connectedCount = 0;                         // connected ports, hubs included
};

// Walks every host controller, root hub, port and downstream hub. Returns connectedCount.
uint32_t BuildUsbTree(UsbTree& tree, UsbHostSource& source);

// Frees every node and the snapshot; the tree is empty afterwards.
void ReleaseUsbTree(UsbTree& tree, UsbHostSource& source);

// Names longer than this (a hub name, a driver key) count as not read.
inline constexpr size_t USB_NAME_LIMIT = 256;

}  // namespace tolvane

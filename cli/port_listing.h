// The port list as the dialog would build it, for printing and for choosing a port without one.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/flash_arguments.h"
#include "discovery/port_enumeration.h"
#include "discovery/usb_identification.h"
#include "discovery/usb_source.h"

namespace tolvane::cli {

struct ListedPort {
    int position = 0;
    std::string label;
    uint32_t entryData = 0;
    int comNumber = 0;
    std::string node;                       // the device node or path the number opens, if any
    std::optional<UsbDeviceRecord> device;  // for a port of the maker's USB devices
};

struct PortListing {
    std::vector<ListedPort> entries;  // "<None>" first
    int selected = -1;
};

// Rebuilds the list once, filter on (the maker's ports only) or off.
PortListing BuildPortListing(PortDeviceSource& ports, UsbHostSource& usb, bool filterMaker, PortNaming naming);

// One line per entry: position, label, COM number, node, and for maker ports the USB IDs and strings.
std::string FormatPortListing(const PortListing& listing);

}  // namespace tolvane::cli

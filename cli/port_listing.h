// The port list as the dialog would build it, for printing and for choosing a port without one.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/flash_arguments.h"
#include "discovery/win32/port_enumeration.h"
#include "discovery/serial_links.h"
#include "discovery/win32/usb_identification.h"
#include "discovery/win32/usb_source.h"

namespace tolvane::cli {

struct ListedPort {
    int position = 0;
    std::string label;
    uint32_t entryData = 0;
    int comNumber = 0;
    std::string node;                    // the device node or path the number opens, if any
    std::optional<UsbPortPlace> device;  // for a port of the maker's USB devices
    // What tells identical boards apart, for a port of the maker's USB devices:
    std::string usbSerial;    // the device's USB serial number; empty when it reports none
    std::string usbLocation;  // where the device sits on the bus: "1-2.3"
    std::string byIdName;     // the /dev/serial/by-id link that leads to `node`; empty if none
};

struct PortListing {
    std::vector<ListedPort> entries;  // "<None>" first
    int selected = -1;
};

// Rebuilds the list once, filter on (the maker's ports only) or off. `byIdLinks`: the links
// (ReadSerialByIdLinks) the maker's ports are looked up in.
PortListing BuildPortListing(PortSource& ports, bool filterMaker, PortNaming naming,
                             const std::vector<SerialLink>& byIdLinks = {});

// One line per entry: position, label, COM number, node, and for maker ports the USB IDs and
// strings, the serial number ("none" without one), the location and the by-id link if any.
// The texts are the records', which discovery made safe for display.
std::string FormatPortListing(const PortListing& listing);

// The maker's listed ports whose USB serial number is exactly `serial`, in list order; none
// for an empty `serial`. More than one when boards share a serial number or a board has more
// than one port: the caller decides whether that is too many.
std::vector<ListedPort> FindPortsBySerial(const PortListing& listing, const std::string& serial);
// The same for a location, "1-2.3" exactly as listed.
std::vector<ListedPort> FindPortsByLocation(const PortListing& listing, const std::string& location);

// How the flasher names a listed port in what it prints and records: its device node, or
// "COM<n>" where ports have COM names (or the number opens no node).
std::string PortNameFor(const ListedPort& port, PortNaming naming);

}  // namespace tolvane::cli

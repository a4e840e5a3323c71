#include "cli/port_listing.h"

#include <cstdio>

#include "discovery/com_port_combo.h"
#include "discovery/win32/port_entry.h"

namespace tolvane::cli {

PortListing BuildPortListing(PortSource& ports, bool filterMaker, PortNaming naming,
                             const std::vector<SerialLink>& byIdLinks) {
    SortedListModel model;
    CComPortCombo combo(model, ports, [] {});
    combo.m_filterMaker = filterMaker ? 1 : 0;
    combo.Refresh(-1);

    PortListing listing;
    listing.selected = model.GetCurSel();
    for (int position = 0; position < model.Count(); ++position) {
        ListedPort port;
        port.position = position;
        port.label = model.Text(position);
        port.entryData = model.GetItemData(position);
        port.comNumber = ComNumberOf(port.entryData);
        if (port.comNumber != 0) {
            port.node = PortPathForNumber(port.comNumber, naming).value_or("");
            for (const SystemPort& system : combo.Ports()) {
                if (system.comNumber == port.comNumber && IsMakerPort(system)) {
                    port.device = *system.usb;
                    port.usbSerial = system.usb->serialNumber;
                    port.usbLocation = system.usb->location;
                    break;
                }
            }
        }
        if (port.device && !port.node.empty()) {
            for (const SerialLink& link : byIdLinks) {
                if (link.node == port.node) {
                    port.byIdName = link.name;
                    break;
                }
            }
        }
        listing.entries.push_back(std::move(port));
    }
    return listing;
}

namespace {
// An empty value stands for "none" and names no port.
std::vector<ListedPort> MakerPortsWhere(const PortListing& listing, std::string ListedPort::*field,
                                        const std::string& wanted) {
    std::vector<ListedPort> found;
    if (wanted.empty()) return found;
    for (const ListedPort& port : listing.entries) {
        if (port.device && port.*field == wanted) found.push_back(port);
    }
    return found;
}
}  // namespace

std::string FormatPortListing(const PortListing& listing) {
    std::string out;
    char line[160];
    for (const ListedPort& port : listing.entries) {
        const char mark = port.position == listing.selected ? '*' : ' ';
        if (port.comNumber == 0) {
            std::snprintf(line, sizeof line, "%c%3d  %s\n", mark, port.position, port.label.c_str());
            out += line;
            continue;
        }
        std::snprintf(line, sizeof line, "%c%3d  %-40s COM%-5d %s", mark, port.position, port.label.c_str(),
                      port.comNumber, port.node.empty() ? "-" : port.node.c_str());
        out += line;
        if (port.device) {
            std::snprintf(line, sizeof line, "  USB %04x:%04x", port.device->vendorId, port.device->productId);
            out += line;
            out += " \"" + port.device->manufacturer + "\" \"" + port.device->product + "\"";
            out += port.usbSerial.empty() ? " serial none" : " serial \"" + port.usbSerial + "\"";
            out += " at " + (port.usbLocation.empty() ? "-" : port.usbLocation);
            if (!port.byIdName.empty()) out += " by-id " + port.byIdName;
        }
        out += '\n';
    }
    return out;
}

std::vector<ListedPort> FindPortsBySerial(const PortListing& listing, const std::string& serial) {
    return MakerPortsWhere(listing, &ListedPort::usbSerial, serial);
}

std::vector<ListedPort> FindPortsByLocation(const PortListing& listing, const std::string& location) {
    return MakerPortsWhere(listing, &ListedPort::usbLocation, location);
}

std::string PortNameFor(const ListedPort& port, PortNaming naming) {
    return naming == PortNaming::ComNames || port.node.empty() ? "COM" + std::to_string(port.comNumber) : port.node;
}

}  // namespace tolvane::cli

#include "cli/port_listing.h"

#include <cstdio>

#include "discovery/com_port_combo.h"
#include "discovery/port_entry.h"

namespace tolvane::cli {

PortListing BuildPortListing(PortDeviceSource& ports, UsbHostSource& usb, bool filterMaker, PortNaming naming,
                             const std::vector<SerialLink>& byIdLinks) {
    SortedListModel model;
    CComPortCombo combo(model, ports, usb, [] {});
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
            for (const UsbDeviceRecord& device : combo.m_usbDevices) {
                if (NamesComPort(device.deviceName, port.comNumber) &&
                    EqualsIgnoringCase(device.manufacturer, MAKER_MANUFACTURER)) {
                    port.device = device;
                    port.usbSerial = device.serialNumber;
                    port.usbLocation = device.location;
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
// Texts from USB devices and link names are untrusted: control characters would reach the
// terminal, C0 and DEL as bytes, C1 encoded in UTF-8 (0xC2 0x80..0x9F; CSI is one of them).
std::string Printable(const std::string& text) {
    std::string out = text;
    for (size_t i = 0; i < out.size(); ++i) {
        const auto u = static_cast<unsigned char>(out[i]);
        if (u < 0x20 || u == 0x7F) {
            out[i] = '?';
        } else if (u == 0xC2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) < 0xA0 &&
                   static_cast<unsigned char>(out[i + 1]) >= 0x80) {
            out.replace(i, 2, "?");
        }
    }
    return out;
}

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
            std::snprintf(line, sizeof line, "%c%3d  %s\n", mark, port.position, Printable(port.label).c_str());
            out += line;
            continue;
        }
        std::snprintf(line, sizeof line, "%c%3d  %-40s COM%-5d %s", mark, port.position, Printable(port.label).c_str(),
                      port.comNumber, port.node.empty() ? "-" : port.node.c_str());
        out += line;
        if (port.device) {
            std::snprintf(line, sizeof line, "  USB %04x:%04x", port.device->vendorId, port.device->productId);
            out += line;
            out += " \"" + Printable(port.device->manufacturer) + "\" \"" + Printable(port.device->product) + "\"";
            out += port.usbSerial.empty() ? " serial none" : " serial \"" + Printable(port.usbSerial) + "\"";
            out += " at " + (port.usbLocation.empty() ? "-" : Printable(port.usbLocation));
            if (!port.byIdName.empty()) out += " by-id " + Printable(port.byIdName);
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

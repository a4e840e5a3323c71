#include "cli/port_listing.h"

#include <cstdio>

#include "discovery/com_port_combo.h"
#include "discovery/port_entry.h"

namespace tolvane::cli {

PortListing BuildPortListing(PortDeviceSource& ports, UsbHostSource& usb, bool filterMaker, PortNaming naming) {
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
        port.comNumber = static_cast<int>(port.entryData & PORT_NUMBER_MASK);
        if (port.comNumber != 0) {
            port.node = PortPathForNumber(port.comNumber, naming).value_or("");
            for (const UsbDeviceRecord& device : combo.m_usbDevices) {
                if (NamesComPort(device.deviceName, port.comNumber) &&
                    EqualsIgnoringCase(device.manufacturer, MAKER_MANUFACTURER)) {
                    port.device = device;
                    break;
                }
            }
        }
        listing.entries.push_back(std::move(port));
    }
    return listing;
}

namespace {
// Texts from USB devices are untrusted: control characters would reach the terminal.
std::string Printable(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) c = '?';
    }
    return out;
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
        }
        out += '\n';
    }
    return out;
}

}  // namespace tolvane::cli

// Runs the discovery logic over a source and returns what it produced, for the tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "discovery/com_port_combo.h"
#include "discovery/sorted_list_model.h"
#include "discovery/system_port.h"

namespace tolvane::discovery_test {

// The ports one look at the system gives; `completed` is whether it went to the end.
inline std::vector<SystemPort> ReadPorts(PortSource& source, bool* completed = nullptr) {
    PortScan scan = source.ListPorts();
    if (completed != nullptr) *completed = scan.complete;
    return std::move(scan.ports);
}

// Names each case of a parameterized test after the `name` member of its parameter.
struct CaseName {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& param) const {
        return param.param.name;
    }
};

struct ListRow {
    std::string text;
    uint32_t data = 0;
    bool operator==(const ListRow&) const = default;
};

inline std::vector<ListRow> Rows(const SortedListModel& list) {
    std::vector<ListRow> rows;
    for (int i = 0; i < list.Count(); ++i) rows.push_back({list.Text(i), list.GetItemData(i)});
    return rows;
}

inline std::ostream& operator<<(std::ostream& out, const ListRow& row) {
    return out << '"' << row.text << "\" 0x" << std::hex << row.data << std::dec;
}

// One port as a row: what the port list and the flasher read of it.
struct PortRow {
    std::string node;
    std::string friendlyName;
    std::optional<std::string> service;
    int comNumber = -1;
    uint32_t entryData = 0;
    bool operator==(const PortRow&) const = default;
};

inline PortRow RowOf(const SystemPort& port) {
    return {port.node, port.friendlyName, port.service, port.comNumber, EntryDataOf(port)};
}

inline std::ostream& operator<<(std::ostream& out, const PortRow& row) {
    return out << row.node << " \"" << row.friendlyName << "\" " << row.service.value_or("(no service)") << " COM"
               << row.comNumber << " 0x" << std::hex << row.entryData << std::dec;
}

// Where a port sits on USB, as a row.
struct PlaceRow {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::string manufacturer;
    std::string product;
    std::string serialNumber;
    std::string location;
    bool operator==(const PlaceRow&) const = default;
};

inline std::optional<PlaceRow> PlaceRowOf(const SystemPort& port) {
    if (!port.usb) return std::nullopt;
    const UsbPortPlace& usb = *port.usb;
    return PlaceRow{usb.vendorId, usb.productId, usb.manufacturer, usb.product, usb.serialNumber, usb.location};
}

inline std::ostream& operator<<(std::ostream& out, const PlaceRow& row) {
    return out << std::hex << row.vendorId << ":" << row.productId << std::dec << " \"" << row.manufacturer << "\" \""
               << row.product << "\" serial \"" << row.serialNumber << "\" at " << row.location;
}

}  // namespace tolvane::discovery_test

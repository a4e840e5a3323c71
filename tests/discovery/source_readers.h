// Runs the discovery logic over a source and returns what it produced, for the tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "discovery/com_port_combo.h"
#include "discovery/port_enumeration.h"
#include "discovery/sorted_list_model.h"
#include "discovery/usb_identification.h"
#include "discovery/usb_tree.h"

namespace tolvane::discovery_test {

class RecordedPorts : public PortReceiver {
public:
    void AddPort(PortEntry& entry) override { entries.push_back(entry); }
    std::vector<PortEntry> entries;
};

// The port entries one enumeration run hands over; `completed` is the run's result.
inline std::vector<PortEntry> ReadPorts(PortDeviceSource& source, PortClass portClass, bool* completed = nullptr) {
    RecordedPorts recorder;
    const bool done = EnumeratePorts(recorder, source, portClass);
    if (completed != nullptr) *completed = done;
    return recorder.entries;
}

// The records the port list gets from a walk of the USB tree.
inline std::vector<UsbDeviceRecord> ReadUsbDevices(UsbHostSource& source) {
    UsbTree tree;
    BuildUsbTree(tree, source);
    std::vector<UsbDeviceRecord> devices;
    CollectUsbDevices(tree, devices);
    ReleaseUsbTree(tree, source);
    return devices;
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

}  // namespace tolvane::discovery_test

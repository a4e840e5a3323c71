// The port list over this machine's own /sys. Nothing is assumed about the hardware present:
// the run must complete, and every port named must map back by the COM-number rule.
#include <gtest/gtest.h>

#include <regex>

#include "discovery/com_port_combo.h"
#include "discovery/display_safe.h"
#include "discovery/linux/sysfs_port_list.h"
#include "serial/com_number.h"
#include "tests/discovery/source_readers.h"

namespace tolvane::discovery_test {
namespace {

// Every "(COMn)" in `text` names a node the rule maps back to n.
void ExpectPortsMapBack(const std::string& text) {
    static const std::regex com(R"(\(COM(\d+)\))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), com); it != std::sregex_iterator(); ++it) {
        const int number = std::stoi((*it)[1]);
        const auto node = NodeForComNumber(number);
        ASSERT_TRUE(node) << text;
        EXPECT_EQ(ComNumberForNode(*node), number) << text;
    }
}

TEST(LiveSysfsTest, PortsOfThisMachineMapBackByTheRule) {
    SysfsPortList source;
    bool completed = false;
    for (const SystemPort& port : ReadPorts(source, &completed)) {
        SCOPED_TRACE(port.friendlyName);
        const auto node = NodeForComNumber(port.comNumber);
        ASSERT_TRUE(node);
        EXPECT_EQ(*node, port.node);
        EXPECT_EQ(ComNumberForNode(*node), port.comNumber);
        EXPECT_TRUE(port.friendlyName.ends_with("(COM" + std::to_string(port.comNumber) + ")"));
        EXPECT_NE(port.friendlyName.find("(" + node->substr(5) + ")"), std::string::npos);
        EXPECT_TRUE(IsDisplaySafe(port.friendlyName));
        if (port.usb) {
            EXPECT_TRUE(IsDisplaySafe(port.usb->manufacturer + port.usb->product + port.usb->serialNumber));
            EXPECT_TRUE(IsUsbDeviceName(port.usb->location)) << port.usb->location;
        }
    }
    EXPECT_TRUE(completed);
}

TEST(LiveSysfsTest, PortListOfThisMachineBuildsWithAndWithoutTheFilter) {
    SysfsPortList ports;
    SortedListModel list;
    CComPortCombo combo(list, ports, [] {});
    for (int filter : {1, 0}) {
        combo.m_filterMaker = filter;
        EXPECT_TRUE(combo.Refresh(-1));
        ASSERT_GE(list.Count(), 1);
        EXPECT_EQ(list.Text(0), "<None>");
        for (int i = 1; i < list.Count(); ++i) ExpectPortsMapBack(list.Text(i));
    }
}

}  // namespace
}  // namespace tolvane::discovery_test

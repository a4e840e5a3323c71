// Both sources over this machine's own /sys. Nothing is assumed about the hardware present:
// the run must complete, and every port named must map back by the COM-number rule.
#include <gtest/gtest.h>

#include <regex>

#include "discovery/com_port_combo.h"
#include "discovery/linux/sysfs_ports.h"
#include "discovery/linux/sysfs_usb.h"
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
    SysfsPortSource source;
    for (PortClass portClass : {PortClass::ComPortInterface, PortClass::PortsSetupClass}) {
        for (const PortEntry& entry : ReadPorts(source, portClass)) {
            SCOPED_TRACE(entry.friendlyName);
            const int number = entry.portNumber & PORT_NUMBER_MASK;
            EXPECT_EQ(entry.portName, "COM" + std::to_string(number));
            const auto node = NodeForComNumber(number);
            ASSERT_TRUE(node);
            EXPECT_EQ(ComNumberForNode(*node), number);
            EXPECT_TRUE(entry.friendlyName.ends_with("(" + entry.portName + ")"));
            EXPECT_NE(entry.friendlyName.find("(" + node->substr(5) + ")"), std::string::npos);
        }
    }
}

TEST(LiveSysfsTest, UsbTreeOfThisMachineWalksToTheEnd) {
    SysfsUsbSource source;
    UsbTree tree;
    const uint32_t connected = BuildUsbTree(tree, source);
    EXPECT_LE(tree.rootHubs.size(), tree.hostControllers.size());
    for (const auto& entry : tree.deviceInterfaces.entries) {
        if (entry->friendlyName) ExpectPortsMapBack(*entry->friendlyName);
    }
    std::vector<UsbDeviceRecord> devices;
    CollectUsbDevices(tree, devices);
    EXPECT_LE(devices.size(), connected);
    for (const UsbDeviceRecord& device : devices) ExpectPortsMapBack(device.deviceName);
    ReleaseUsbTree(tree, source);
}

TEST(LiveSysfsTest, PortListOfThisMachineBuildsWithAndWithoutTheFilter) {
    SysfsPortSource ports;
    SysfsUsbSource usb;
    SortedListModel list;
    CComPortCombo combo(list, ports, usb, [] {});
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

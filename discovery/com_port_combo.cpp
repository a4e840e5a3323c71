#include "discovery/com_port_combo.h"

#include <algorithm>
#include <cctype>

#include "discovery/port_entry.h"
#include "discovery/usb_tree.h"
#include "serial/com_number.h"

namespace tolvane {

std::string MakerPortLabel(int comNumber) { return "Quarnel Debug Port (COM" + std::to_string(comNumber) + ")"; }

std::vector<int> ComNumbersNamedIn(const std::string& deviceName) {
    std::vector<int> numbers;
    for (size_t at = deviceName.find("COM"); at != std::string::npos; at = deviceName.find("COM", at + 1)) {
        const size_t begin = at + 3;
        size_t end = begin;
        while (end < deviceName.size() && std::isdigit(static_cast<unsigned char>(deviceName[end]))) ++end;
        // "COMn" is written without leading zeros; longer runs name no port number.
        const size_t digits = end - begin;
        if (digits == 0 || digits > 9 || (deviceName[begin] == '0' && digits > 1)) continue;
        numbers.push_back(std::stoi(deviceName.substr(begin, digits)));
    }
    return numbers;
}

bool NamesComPort(const std::string& deviceName, int comNumber) {
    const std::vector<int> numbers = ComNumbersNamedIn(deviceName);
    return std::find(numbers.begin(), numbers.end(), comNumber) != numbers.end();
}

CComPortCombo::CComPortCombo(SortedListModel& list, PortDeviceSource& ports, UsbHostSource& usb,
                             std::function<void()> postSelectionNotice)
    : m_list(list), m_ports(ports), m_usb(usb), m_postSelectionNotice(std::move(postSelectionNotice)) {}

bool CComPortCombo::Refresh(int keepPort) {
    m_keepPort = keepPort;
    if (keepPort < 0) {
        const int selected = m_list.GetCurSel();
        m_keepPort = selected >= 0 ? ComNumberOf(m_list.GetItemData(selected)) : 0;
    }
    m_list.ResetContent();
    m_list.SetItemData(m_list.AddString(m_noneText), 0);

    UsbTree tree;
    BuildUsbTree(tree, m_usb);
    CollectUsbDevices(tree, m_usbDevices);
    // The maker's port numbers, looked up for every port the enumeration finds.
    m_makerPorts.clear();
    for (const UsbDeviceRecord& device : m_usbDevices) {
        if (!EqualsIgnoringCase(device.manufacturer, MAKER_MANUFACTURER)) continue;
        const std::vector<int> numbers = ComNumbersNamedIn(device.deviceName);
        m_makerPorts.insert(m_makerPorts.end(), numbers.begin(), numbers.end());
    }
    std::sort(m_makerPorts.begin(), m_makerPorts.end());

    int failedRuns = 0;
    m_ports.BeginRebuild();
    if (!EnumeratePorts(*this, m_ports, PortClass::ComPortInterface)) ++failedRuns;
    if (!EnumeratePorts(*this, m_ports, PortClass::PortsSetupClass)) ++failedRuns;
    m_ports.EndRebuild();
    if (failedRuns == 0 && m_list.GetCurSel() < 0) {
        m_list.SetCurSel(0);
        m_postSelectionNotice();
    }
    ReleaseUsbTree(tree, m_usb);
    return failedRuns == 0;
}

bool CComPortCombo::BelongsToMaker(int comNumber) const {
    return std::binary_search(m_makerPorts.begin(), m_makerPorts.end(), comNumber);
}

void CComPortCombo::AddPort(PortEntry& entry) {
    const int comNumber = ComNumberOf(static_cast<uint32_t>(entry.portNumber));
    if (m_filterMaker) {
        if (m_usbDevices.empty() || !BelongsToMaker(comNumber)) return;
        entry.friendlyName = MakerPortLabel(comNumber);
    }
    if (entry.portNumber < 1) return;
    // Both enumeration runs may find the same port; it is listed once.
    if (m_list.FindString(entry.friendlyName) >= 0) return;
    const int position = m_list.AddString(entry.friendlyName);
    m_list.SetItemData(position, static_cast<uint32_t>(entry.portNumber));
    if (m_filterMaker) {
        if (m_list.GetCurSel() == 1) return;
        m_list.SetCurSel(1);
    } else {
        if (comNumber != m_keepPort) return;
        m_list.SetCurSel(position);
    }
    m_postSelectionNotice();
}

}  // namespace tolvane

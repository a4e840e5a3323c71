#include "discovery/com_port_combo.h"

#include <cctype>

#include "discovery/port_entry.h"
#include "discovery/usb_tree.h"

namespace tolvane {

std::string MakerPortLabel(int comNumber) { return "Quarnel Debug Port (COM" + std::to_string(comNumber) + ")"; }

bool NamesComPort(const std::string& deviceName, int comNumber) {
    const std::string key = "COM" + std::to_string(comNumber);
    for (size_t at = deviceName.find(key); at != std::string::npos; at = deviceName.find(key, at + 1)) {
        const size_t after = at + key.size();
        if (after == deviceName.size() || !std::isdigit(static_cast<unsigned char>(deviceName[after]))) return true;
    }
    return false;
}

CComPortCombo::CComPortCombo(SortedListModel& list, PortDeviceSource& ports, UsbHostSource& usb,
                             std::function<void()> postSelectionNotice)
    : m_list(list), m_ports(ports), m_usb(usb), m_postSelectionNotice(std::move(postSelectionNotice)) {}

bool CComPortCombo::Refresh(int keepPort) {
    m_keepPort = keepPort;
    if (keepPort < 0) {
        const int selected = m_list.GetCurSel();
        m_keepPort = selected >= 0 ? static_cast<int>(m_list.GetItemData(selected) & PORT_NUMBER_MASK) : 0;
    }
    m_list.ResetContent();
    m_list.SetItemData(m_list.AddString(m_noneText), 0);

    UsbTree tree;
    BuildUsbTree(tree, m_usb);
    CollectUsbDevices(tree, m_usbDevices);

    int failedRuns = 0;
    if (!EnumeratePorts(*this, m_ports, PortClass::ComPortInterface)) ++failedRuns;
    if (!EnumeratePorts(*this, m_ports, PortClass::PortsSetupClass)) ++failedRuns;
    if (failedRuns == 0 && m_list.GetCurSel() < 0) {
        m_list.SetCurSel(0);
        m_postSelectionNotice();
    }
    ReleaseUsbTree(tree, m_usb);
    return failedRuns == 0;
}

bool CComPortCombo::BelongsToMaker(int comNumber) const {
    for (const UsbDeviceRecord& device : m_usbDevices) {
        if (NamesComPort(device.deviceName, comNumber) && EqualsIgnoringCase(device.manufacturer, MAKER_MANUFACTURER)) {
            return true;
        }
    }
    return false;
}

void CComPortCombo::AddPort(PortEntry& entry) {
    const int comNumber = entry.portNumber & PORT_NUMBER_MASK;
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

#include "discovery/com_port_combo.h"

#include "serial/com_number.h"

namespace tolvane {

std::string MakerPortLabel(int comNumber) { return "Quarnel Debug Port (COM" + std::to_string(comNumber) + ")"; }

bool IsMakerPort(const SystemPort& port) {
    return port.usb && EqualsIgnoringCase(port.usb->manufacturer, MAKER_MANUFACTURER);
}

uint32_t EntryDataOf(const SystemPort& port) {
    uint32_t data = static_cast<uint32_t>(port.comNumber) & PORT_NUMBER_MASK;
    if (HasNonSerialService(port)) data |= static_cast<uint32_t>(PORT_NOT_SERIAL_SERVICE);
    return data;
}

CComPortCombo::CComPortCombo(SortedListModel& list, PortSource& ports, std::function<void()> postSelectionNotice)
    : m_list(list), m_source(ports), m_postSelectionNotice(std::move(postSelectionNotice)) {}

bool CComPortCombo::Refresh(int keepPort) {
    m_keepPort = keepPort;
    if (keepPort < 0) {
        const int selected = m_list.GetCurSel();
        m_keepPort = selected >= 0 ? ComNumberOf(m_list.GetItemData(selected)) : 0;
    }
    m_list.ResetContent();
    m_list.SetItemData(m_list.AddString(m_noneText), 0);

    PortScan scan = m_source.ListPorts();
    m_ports = std::move(scan.ports);
    for (const SystemPort& port : m_ports) AddPort(port);
    if (scan.complete && m_list.GetCurSel() < 0) {
        m_list.SetCurSel(0);
        m_postSelectionNotice();
    }
    return scan.complete;
}

void CComPortCombo::AddPort(const SystemPort& port) {
    // No COM number in 16 bits, or 0: nothing the list could open.
    if (port.comNumber < 1 || port.comNumber > static_cast<int>(PORT_NUMBER_MASK)) return;
    const uint32_t data = EntryDataOf(port);
    const int comNumber = ComNumberOf(data);
    std::string label = port.friendlyName;
    if (m_filterMaker) {
        if (!IsMakerPort(port)) return;
        label = MakerPortLabel(comNumber);
    }
    // A port the system lists twice is listed once.
    if (m_list.FindString(label) >= 0) return;
    const int position = m_list.AddString(label);
    m_list.SetItemData(position, data);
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

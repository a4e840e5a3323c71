// The port list: "<None>" and the COM ports present, either every port under its friendly name
// or, with the filter on, only the ports of the maker's USB devices as "Quarnel Debug Port
// (COMn)". Rebuilt whole by Refresh from one look at the system's ports (PortSource); every
// selection it makes is reported to the owner.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "discovery/sorted_list_model.h"
#include "discovery/system_port.h"

namespace tolvane {

inline constexpr char MAKER_MANUFACTURER[] = "Quarnel Pty Ltd";

// "Quarnel Debug Port (COMn)".
std::string MakerPortLabel(int comNumber);

// True for a port of one of the maker's USB devices: its USB device's manufacturer string is
// "Quarnel Pty Ltd", ASCII letters compared without regard to case.
bool IsMakerPort(const SystemPort& port);

// The data of the list entry for `port`: its COM number (16 bits) and PORT_NOT_SERIAL_SERVICE.
uint32_t EntryDataOf(const SystemPort& port);

class CComPortCombo {
public:
    // `postSelectionNotice` tells the owner that the list selected an entry, as a user's choice
    // would; it must queue the notice, not handle it at once.
    CComPortCombo(SortedListModel& list, PortSource& ports, std::function<void()> postSelectionNotice);

    // Rebuilds the list. `keepPort`: the COM number to select again when it is listed, or a
    // negative value for the number of the entry selected now. True when the system's ports
    // were listed to the end.
    bool Refresh(int keepPort);
    // Judges one port of the system's list and lists it or not.
    void AddPort(const SystemPort& port);

    SortedListModel& List() { return m_list; }
    // The ports the last rebuild was given, in the system's order.
    const std::vector<SystemPort>& Ports() const { return m_ports; }

    int m_keepPort = 0;
    std::string m_noneText = "<None>";
    int m_filterMaker = 1;

private:
    std::vector<SystemPort> m_ports;

    SortedListModel& m_list;
    PortSource& m_source;
    std::function<void()> m_postSelectionNotice;
};

}  // namespace tolvane

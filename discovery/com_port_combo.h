// The port list: "<None>" and the COM ports present, either every port under its friendly name
// or, with the filter on, only the ports of the maker's USB devices as "Quarnel Debug Port
// (COMn)". Rebuilt whole by Refresh; every selection it makes is reported to the owner.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "discovery/port_enumeration.h"
#include "discovery/sorted_list_model.h"
#include "discovery/usb_identification.h"
#include "discovery/usb_source.h"

namespace tolvane {

inline constexpr char MAKER_MANUFACTURER[] = "Quarnel Pty Ltd";

// "Quarnel Debug Port (COMn)".
std::string MakerPortLabel(int comNumber);

// The COM numbers `deviceName` names, in the order it names them: each "COMn" with the whole
// digit run after it, so a name that says COM12 names 12 and not 1. A search, not a
// ComNameRule: the names sit inside a friendly name ("Quarnel Debug Probe (COM65)"), so
// "COM" is matched in upper case as in ComNameRule::PortProperty, but only digits right after
// it count (other text after "COM" is just text, not a 0 as atoi would make it), without a
// leading zero, at most 9 so none overflows. COM0 and numbers beyond 16 bits are found too;
// no listed port has them, so they match none.
std::vector<int> ComNumbersNamedIn(const std::string& deviceName);
// True when `deviceName` names COM `comNumber`.
bool NamesComPort(const std::string& deviceName, int comNumber);

class CComPortCombo : public PortReceiver {
public:
    // `postSelectionNotice` tells the owner that the list selected an entry, as a user's choice
    // would; it must queue the notice, not handle it at once.
    CComPortCombo(SortedListModel& list, PortDeviceSource& ports, UsbHostSource& usb,
                  std::function<void()> postSelectionNotice);

    // Rebuilds the list. `keepPort`: the COM number to select again when it is listed, or a
    // negative value for the number of the entry selected now. True when both enumeration
    // runs completed.
    bool Refresh(int keepPort);
    // Judges one port from the enumeration and lists it or not.
    void AddPort(PortEntry& entry) override;

    SortedListModel& List() { return m_list; }

    int m_keepPort = 0;
    std::string m_noneText = "<None>";
    int m_filterMaker = 1;
    std::vector<UsbDeviceRecord> m_usbDevices;

private:
    bool BelongsToMaker(int comNumber) const;

    std::vector<int> m_makerPorts;  // named by the maker's devices, sorted

    SortedListModel& m_list;
    PortDeviceSource& m_ports;
    UsbHostSource& m_usb;
    std::function<void()> m_postSelectionNotice;
};

}  // namespace tolvane

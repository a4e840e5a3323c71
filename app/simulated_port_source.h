// The simulated Quarnel device's serial port in the port list. tolvane-simdev serves the
// device's protocol at the far end of a serial line the system does not list (a
// pseudo-terminal, under Wine linked as a COM port); this source wraps the system's own and,
// after the system's ports, adds one more port in each port class for one COM number n:
// PortName "COMn", FriendlyName "Simulated Quarnel device (COMn)", Service "Serial". Each front
// end pairs it with a USB source that shows a Quarnel probe naming COMn, so the port list's own
// logic lists "Quarnel Debug Port (COMn)" as for a real probe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "discovery/port_enumeration.h"

namespace tolvane {

// "Simulated Quarnel device (COMn)".
std::string SimulatedPortFriendlyName(int comNumber);

class SimulatedPortSource : public PortDeviceSource {
public:
    SimulatedPortSource(PortDeviceSource& system, int comNumber) : m_system(system), m_comNumber(comNumber) {}

    void BeginRebuild() override { m_system.BeginRebuild(); }
    void EndRebuild() override { m_system.EndRebuild(); }
    // Opens the system's class too; when that fails, the class holds the simulated port alone.
    bool OpenClass(PortClass portClass) override;
    Fetch FetchDevice(uint32_t index) override;
    bool ReadProperty(PortProperty property, uint32_t& type, uint8_t* buffer, uint32_t capacity,
                      uint32_t& size) override;
    void CloseClass() override;

private:
    enum class Current { None, System, Simulated };

    PortDeviceSource& m_system;
    int m_comNumber;
    bool m_open = false;
    bool m_systemOpen = false;
    std::optional<uint32_t> m_systemCount;  // known once the system's class has ended
    Current m_current = Current::None;
};

}  // namespace tolvane

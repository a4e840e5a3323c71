// The simulated Quarnel device's serial port in the port list. tolvane-simdev serves the
// device's protocol at the far end of a serial line the system does not list (a
// pseudo-terminal, under Wine linked as a COM port); this source wraps the system's own and,
// after the system's ports, adds the one port a Quarnel debug probe on COM number n would
// add: node "COMn", friendly name "Simulated Quarnel device (COMn)", service "Serial", on a
// USB device 1209:0001 whose manufacturer is "Quarnel Pty Ltd" and product "Quarnel Debug
// Probe". The port list's own logic then lists "Quarnel Debug Port (COMn)" as for a real probe.
#pragma once

#include <string>

#include "discovery/system_port.h"

namespace tolvane {

inline constexpr char SIMULATED_PRODUCT[] = "Quarnel Debug Probe";

// "Simulated Quarnel device (COMn)".
std::string SimulatedPortFriendlyName(int comNumber);

class SimulatedPortSource : public PortSource {
public:
    SimulatedPortSource(PortSource& system, int comNumber) : m_system(system), m_comNumber(comNumber) {}

    // The system's ports, then the simulated one; complete whatever the system's look was, as
    // the simulated port is always listed.
    PortScan ListPorts() override;

private:
    PortSource& m_system;
    int m_comNumber;
};

}  // namespace tolvane

// tolvane-flash doctor on Windows: whether each of the maker's COM ports opens through
// SerialPort, and the system's text when it does not.
#include <string>

#include "cli/flash_platform.h"
#include "serial/serial_port.h"

namespace tolvane::cli {

namespace {

void TryOpen(DoctorPort& port) {
    if (port.node.empty()) {
        port.open = PortOpen::Missing;
        return;
    }
    // Opened as an update opens it, so what the doctor finds is what the update would meet.
    SerialPort serial;
    const bool opened = serial.OpenPath(port.node);
    serial.Close();
    NoteOpen(port, opened ? OpenError{} : serial.OpenFailure());
}

}  // namespace

DoctorFacts GatherDoctorFacts(const FlashArguments&, PortSource& ports) {
    DoctorFacts facts;
    facts.naming = PortNaming::ComNames;
    facts.ports = DoctorPortsOf(BuildPortListing(ports, false, PortNaming::ComNames),
                                BuildPortListing(ports, true, PortNaming::ComNames));
    for (DoctorPort& port : facts.ports) {
        if (port.maker) TryOpen(port);
    }
    return facts;
}

}  // namespace tolvane::cli

#include "discovery/win32/port_entry.h"

#include <optional>

namespace tolvane {

void CompletePortEntry(PortEntry& entry) {
    // The port name from a friendly name such as "USB Serial Device (COM7)".
    if ((entry.propertiesFound & (PORT_PROP_PORTNAME | PORT_PROP_FRIENDLYNAME)) == PORT_PROP_FRIENDLYNAME) {
        const size_t open = entry.friendlyName.find("(COM");
        if (open != std::string::npos) {
            const size_t close = entry.friendlyName.find(')', open + 1);
            if (close != std::string::npos) {
                entry.portName = entry.friendlyName.substr(open + 1, close - open - 1);
                entry.propertiesFound |= PORT_PROP_PORTNAME;
            }
        }
    }
    if ((entry.propertiesFound & PORT_PROP_PORTNAME) == 0) return;
    // No number for a name that is not "COM..." or whose number would not fit the 16 bits an
    // entry carries (it would alias another port and spill into the service mark).
    const std::optional<int> number = ReadComName(entry.portName, ComNameRule::PortProperty);
    if (!number) {
        entry.portNumber = -1;
        return;
    }
    entry.portNumber = *number;
    if ((entry.propertiesFound & PORT_PROP_SERVICE) != 0) {
        if (entry.portNumber != 0 && !EqualsIgnoringCase(entry.service, "Serial"))
            entry.portNumber |= PORT_NOT_SERIAL_SERVICE;
    } else {
        entry.service = "Serial";
    }
}

}  // namespace tolvane

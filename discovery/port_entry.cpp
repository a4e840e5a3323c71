#include "discovery/port_entry.h"

#include <cctype>
#include <limits>

namespace tolvane {

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // From the end: driver keys and device paths share long beginnings.
    for (size_t i = a.size(); i > 0; --i) {
        if (fold(a[i - 1]) != fold(b[i - 1])) return false;
    }
    return true;
}

int32_t ReadAtoi(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > std::numeric_limits<int32_t>::max()) value = int64_t{std::numeric_limits<int32_t>::max()} + 1;
    }
    if (negative) value = -value;
    if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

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
    if ((entry.propertiesFound & PORT_PROP_PORTNAME) == 0 || entry.portName.compare(0, 3, "COM") != 0 ||
        entry.portName.size() < 3) {
        return;
    }
    entry.portNumber = ReadAtoi(entry.portName.substr(3));
    // A number that does not fit the 16 bits an entry carries would alias another port (and
    // spill into the service mark); such a name addresses no port.
    if (entry.portNumber > PORT_NUMBER_MASK) {
        entry.portNumber = -1;
        return;
    }
    if ((entry.propertiesFound & PORT_PROP_SERVICE) != 0) {
        if (entry.portNumber != 0 && !EqualsIgnoringCase(entry.service, "Serial")) entry.portNumber |= PORT_NOT_SERIAL_SERVICE;
    } else {
        entry.service = "Serial";
    }
}

}  // namespace tolvane

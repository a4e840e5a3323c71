#include "discovery/system_port.h"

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

bool HasNonSerialService(const SystemPort& port) {
    return port.comNumber != 0 && port.service && !EqualsIgnoringCase(*port.service, "Serial");
}

}  // namespace tolvane

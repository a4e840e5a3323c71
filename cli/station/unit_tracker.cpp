#include "cli/station/unit_tracker.h"

#include <set>

namespace tolvane::cli {

std::string UnitKey(const ListedPort& port) {
    if (port.device && !port.device->serialNumber.empty()) return "serial " + port.device->serialNumber;
    if (port.device && !port.device->location.empty()) return "location " + port.device->location;
    return "port COM" + std::to_string(port.comNumber);
}

std::vector<ListedPort> UnitTracker::Arrivals(const std::vector<ListedPort>& present, uint64_t nowMs) {
    std::vector<ListedPort> arrivals;
    std::set<std::string> seen;
    for (const ListedPort& port : present) {
        const std::string key = UnitKey(port);
        // Two ports of one device (or two devices with one serial number): the first only.
        if (!seen.insert(key).second) continue;
        const auto known = m_units.find(key);
        if (known != m_units.end()) {
            known->second.lastSeenMs = nowMs;
            continue;
        }
        m_units[key] = Unit{State::Updating, nowMs};
        arrivals.push_back(port);
    }
    // An updated device seen absent goneMs after it was last seen present has been unplugged.
    // Only an absence the list shows counts, never a gap between looks. A device being updated
    // stays known until its update ends, whatever the list says meanwhile.
    for (auto it = m_units.begin(); it != m_units.end();) {
        const bool absent = seen.count(it->first) == 0;
        if (absent && it->second.state == State::Updated && nowMs - it->second.lastSeenMs >= m_goneMs) {
            it = m_units.erase(it);
        } else {
            ++it;
        }
    }
    return arrivals;
}

void UnitTracker::Finished(const std::string& key) {
    const auto it = m_units.find(key);
    if (it != m_units.end()) it->second.state = State::Updated;
}

}  // namespace tolvane::cli

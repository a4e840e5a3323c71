// Which devices a watching flasher still has to update. A device is known by its USB serial
// number, else by its place on the bus, else by its port; once updated it is not updated again
// while it stays connected. Gone for a moment (a device that restarts into its new firmware
// leaves the bus and comes back within a second or two) is not unplugged: only a device absent
// for `goneMs` counts as unplugged, and is updated again when it returns.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cli/port_listing.h"

namespace tolvane::cli {

inline constexpr uint64_t UNIT_GONE_MS = 3000;

// The key a device is known by.
std::string UnitKey(const ListedPort& port);

class UnitTracker {
public:
    explicit UnitTracker(uint64_t goneMs = UNIT_GONE_MS) : m_goneMs(goneMs) {}

    // The maker ports present now; returns those to start an update on: present, not being
    // updated, and not updated since they were last plugged in.
    std::vector<ListedPort> Arrivals(const std::vector<ListedPort>& present, uint64_t nowMs);
    // The update of the device with this key has ended (whatever its result).
    void Finished(const std::string& key);

private:
    enum class State { Updating, Updated };
    struct Unit {
        State state = State::Updating;
        uint64_t lastSeenMs = 0;
    };
    uint64_t m_goneMs;
    std::map<std::string, Unit> m_units;
};

}  // namespace tolvane::cli

// tolvane-flash --watch: waits for Quarnel devices and updates each once as it is plugged in,
// several at a time when several come, with a line per device and a running tally, until it
// is stopped or has seen --count devices.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/port_listing.h"
#include "cli/station/station.h"

namespace tolvane::cli {

class PortChangeWait;

// The package for one unit, read once and judged, with what its record says of it; the record's
// file, size and SHA-256 are those of the package's bytes.
struct UnitPackage {
    std::shared_ptr<const FirmwarePackage> package;
    std::optional<SignatureFacts> signature;
    std::optional<ReleaseFacts> release;
};

// What watching needs besides the station: the port list and how to wait for it to change.
struct WatchContext {
    PortNaming naming;
    PortChangeWait& wait;
    // The maker ports of the list as it stands now.
    std::function<std::vector<ListedPort>()> makerPorts;
    std::string permissionHelp;
    // With --latest: the package for the device on a port (nothing, with the refusal, when
    // there is none for it), and word that a unit's update passed. Empty for a named FILE.
    std::function<std::optional<UnitPackage>(const std::string& given, int comNumber, std::string& refusal)>
        firmwareFor{};
    std::function<void(int comNumber)> unitPassed{};
};

// Returns the station's exit status; a watching station counts the first unit to fail
// (FirstFailure::FirstToFail).
int WatchForUnits(const WatchContext& context, Station& station);

}  // namespace tolvane::cli

// tolvane-flash --watch: waits for Quarnel devices and updates each once as it is plugged in,
// several at a time when several come, with a line per device and a running tally, until it
// is stopped or has seen --count devices.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "cli/flash_arguments.h"
#include "cli/port_listing.h"
#include "cli/station/unit_record.h"
#include "update/clock.h"

namespace tolvane::cli {

class PortChangeWait;

struct WatchContext {
    const FlashArguments& arguments;
    PortNaming naming;
    Clock& clock;
    PortChangeWait& wait;
    // The maker ports of the list as it stands now.
    std::function<std::vector<ListedPort>()> makerPorts;
    // Nonzero once the flasher is asked to stop: the exit status for it.
    std::function<int()> stopCode;
    std::string permissionHelp;
    FILE* human;          // where the lines for people go
    UnitRecord& record;   // the JSON Lines and the record log
    const SignaturePolicy& signatures;  // the rule every unit's package is checked by
};

// Returns the exit status: 0 when every device passed, else the first failed device's code;
// the stop's status when stopped.
int WatchForUnits(const WatchContext& context);

}  // namespace tolvane::cli

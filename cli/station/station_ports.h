// tolvane-flash on the ports it was given: one port with a progress bar, several at once with a
// live line per port and a summary table.
#pragma once

#include <vector>

#include "cli/station/station.h"

namespace tolvane::cli {

// One port, exactly as the flasher has always shown it: a progress bar, the cause of a failure
// on standard error, the result text on the station's lines for people. Returns the exit status.
int UpdateOnePort(const Target& target, Station& station);

// Several ports at once: a live line per port, causes per port, a summary table. Returns the
// exit status; the first failure that decides it is the first in the order given.
int UpdatePorts(const std::vector<Target>& targets, Station& station);

}  // namespace tolvane::cli

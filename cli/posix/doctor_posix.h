// The Linux facts for tolvane-flash doctor, with the places they are read from given by the
// caller, so a test can read them from trees of its own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/doctor.h"
#include "discovery/system_port.h"

namespace tolvane::cli {

struct PosixDoctorPlaces {
    std::string procRoot = "/proc";      // where a running ModemManager shows
    std::vector<std::string> ruleFiles;  // the udev rule's possible places, the one udev prefers first
    // A udev property of the tty of that name: its value, "" when the tty lacks it, nothing
    // when udev cannot say. No function: udev is not asked.
    std::function<std::optional<std::string>(const std::string& ttyName, const std::string& property)> udevProperty;
};

// The places on this system; udev is asked only about the real /sys.
PosixDoctorPlaces SystemDoctorPlaces(const std::string& sysfsRoot);

DoctorFacts GatherPosixDoctorFacts(PortSource& ports, const PosixDoctorPlaces& places);

}  // namespace tolvane::cli

// Asking a device who it is before anything is chosen for it: the flasher's --latest and the dialog's newest release pick the
// release by the device's variant, which only the device's identity reply gives. The same
// identify request the worker sends first, and nothing else: no stage is requested.
#pragma once

#include <cstdint>
#include <optional>

#include "serial/serial_channel.h"
#include "update/clock.h"

namespace tolvane {

inline constexpr int IDENTIFY_TRIES = 3;            // as the worker's identify budget
inline constexpr uint32_t IDENTIFY_WAIT_MS = 1000;  // per request, as the worker's reply time-out

// The variant byte of the device on the open `port`; nothing when no good identity reply came.
std::optional<uint8_t> IdentifyDevice(SerialChannel& port, Clock& clock);

}  // namespace tolvane

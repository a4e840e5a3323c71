// How long one loop pass of the update worker can block, and so how long closing the window
// can wait: the worker looks at m_stopWorker only at the end of a pass, so after the flag is
// set it finishes the pass it is in (or, if the flag came just after its look, runs one more).
//
// A pass blocks in at most these pieces, each at most once:
//   - the read step: one read, waiting up to SERIAL_READ_WAIT_MS for a first byte;
//   - a verify refusal met in that read: the port is closed and reopened with up to
//     VERIFY_REOPEN_TRIES pauses of VERIFY_REOPEN_PAUSE_MS, without a look at the stop flag
//     (only one such loop per pass: it leaves the state at send-verify or idle, where further
//     replies of the same read are ignored);
//   - the state action: one frame written, waiting up to BLOCK_WRITE_WAIT_MS (the longer of
//     the two write waits);
//   - a pass that ends in the idle state: IDLE_SLEEP_MS.
// Loading the image and hashing a region take processor time only; the clock does not move.
#pragma once

#include <algorithm>
#include <cstdint>

#include "serial/serial_channel.h"
#include "update/frame_senders.h"
#include "update/update_worker.h"

namespace tolvane::testing {

inline constexpr uint64_t kLongestPassMs = uint64_t{SERIAL_READ_WAIT_MS} +
                                           uint64_t{VERIFY_REOPEN_TRIES} * VERIFY_REOPEN_PAUSE_MS +
                                           std::max(CONTROL_WRITE_WAIT_MS, BLOCK_WRITE_WAIT_MS) + IDLE_SLEEP_MS;
static_assert(kLongestPassMs == 9065);

}  // namespace tolvane::testing

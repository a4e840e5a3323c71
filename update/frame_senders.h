// Builds the system's request frames from the worker's variables and writes them.
// Each sender takes `sequence` for byte 2 and increases it before writing, so a frame that
// fails to go out still uses up its number. Frames are built in fixed buffers on the stack.
#pragma once

#include <cstdint>

#include "serial/serial_channel.h"
#include "update/clock.h"
#include "update/update_context.h"

namespace tolvane {

inline constexpr uint32_t CONTROL_WRITE_WAIT_MS = 5;
inline constexpr uint32_t BLOCK_WRITE_WAIT_MS = 50;

// Writes the identify request (opcode 0x00) or a stage request (opcode 0x02 with `stage`).
// True if every byte was written within 5 ms.
bool SendControl(UpdateContext& context, SerialChannel& port, uint8_t opcode, uint8_t stage = 0);

// Writes the 256 image bytes at imageOffset as a region header. On success: state =
// STATE_WAIT_BLOCK and lastSendTime = now. False if the frame was not written whole.
bool SendRegionHeader(UpdateContext& context, SerialChannel& port, Clock& clock);

// Writes the next data frame of the current region (at most 512 bytes, at address
// regionAddress + regionSent) and records its address and length in lastDataHeader.
// On success: state = STATE_WAIT_BLOCK and lastSendTime = now.
bool SendRegionData(UpdateContext& context, SerialChannel& port, Clock& clock);

}  // namespace tolvane

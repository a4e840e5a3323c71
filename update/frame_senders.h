// Builds the system's request frames from the worker's variables and writes them.
// Each sender takes `sequence` for byte 2 and increases it before writing, so a frame that
// fails to go out still uses up its number. Frames are built in fixed buffers on the stack.
// The senders change nothing else of the worker's but what the frame carries (the block's
// length, a data frame's address and length): its state, send time and awaited reply are the
// worker's to set, next to its state table.
#pragma once

#include <cstdint>

#include "serial/serial_channel.h"
#include "update/update_context.h"

namespace tolvane {

inline constexpr uint32_t CONTROL_WRITE_WAIT_MS = 5;
inline constexpr uint32_t BLOCK_WRITE_WAIT_MS = 50;

// Writes the identify request (opcode 0x00) or a stage request (opcode 0x02 with `stage`).
// True if every byte was written within 5 ms.
bool SendControl(UpdateContext& context, SerialChannel& port, uint8_t opcode, uint8_t stage = 0);

// Writes the 256 image bytes at imageOffset as a region header and sets lastBlockLength to
// 256. False if the frame was not written whole.
bool SendRegionHeader(UpdateContext& context, SerialChannel& port);

// Writes the next data frame of the current region (at most 512 bytes, at address
// regionAddress + regionSent), with lastBlockLength its data length and lastDataHeader its
// address and length fields. False if the frame was not written whole.
bool SendRegionData(UpdateContext& context, SerialChannel& port);

}  // namespace tolvane

#include "update/frame_senders.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace tolvane {

namespace {

bool WriteWhole(SerialChannel& port, const uint8_t* frame, size_t length, uint32_t waitMs) {
    const uint32_t written = port.WriteFrame(frame, static_cast<uint32_t>(length), waitMs);
    return static_cast<uint16_t>(written) == length;
}

}  // namespace

bool SendControl(UpdateContext& context, SerialChannel& port, uint8_t opcode, uint8_t stage) {
    std::array<uint8_t, CONTROL_FRAME_MAX> frame{};
    uint16_t payloadLength = 1;
    frame[FRAME_HEADER_SIZE] = opcode;
    if (opcode == CONTROL_STAGE) {
        frame[FRAME_HEADER_SIZE + 1] = stage;
        payloadLength = 2;
    }
    const size_t length = SealFrame(frame.data(), context.sequence++, FRAME_CONTROL, payloadLength);
    return WriteWhole(port, frame.data(), length, CONTROL_WRITE_WAIT_MS);
}

bool SendRegionHeader(UpdateContext& context, SerialChannel& port) {
    context.lastBlockLength = REGION_HEADER_SIZE;
    // The walk only asks for a header while more than 256 image bytes remain.
    if (uint64_t{context.imageOffset} + REGION_HEADER_SIZE > context.image.size) return false;
    std::array<uint8_t, REGION_HEADER_FRAME_SIZE> frame{};
    std::memcpy(frame.data() + FRAME_HEADER_SIZE, context.image.data.get() + context.imageOffset, REGION_HEADER_SIZE);
    const size_t length = SealFrame(frame.data(), context.sequence++, FRAME_REGION_HEADER, REGION_HEADER_SIZE);
    return WriteWhole(port, frame.data(), length, BLOCK_WRITE_WAIT_MS);
}

bool SendRegionData(UpdateContext& context, SerialChannel& port) {
    const uint32_t dataLength = std::min<uint32_t>(context.regionLength - context.regionSent, REGION_DATA_MAX);
    context.lastBlockLength = dataLength;
    PutBE32(context.lastDataHeader.data(), context.regionAddress + context.regionSent);
    PutBE32(context.lastDataHeader.data() + 4, dataLength);
    // The region was checked to lie within the image when the device named it.
    if (uint64_t{context.imageOffset} + dataLength > context.image.size) return false;
    std::array<uint8_t, REGION_DATA_FRAME_MAX> frame{};
    uint8_t* payload = frame.data() + FRAME_HEADER_SIZE;
    std::memcpy(payload, context.lastDataHeader.data(), REGION_DATA_FIELDS);
    std::memcpy(payload + REGION_DATA_FIELDS, context.image.data.get() + context.imageOffset, dataLength);
    const auto payloadLength = static_cast<uint16_t>(REGION_DATA_FIELDS + dataLength);
    const size_t length = SealFrame(frame.data(), context.sequence++, FRAME_REGION_DATA, payloadLength);
    return WriteWhole(port, frame.data(), length, BLOCK_WRITE_WAIT_MS);
}

}  // namespace tolvane

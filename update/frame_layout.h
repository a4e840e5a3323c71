// The one frame layout spoken on the serial line, in both directions:
//   44 4C | sequence | type | N (2 bytes, big-endian) | N payload bytes | checksum
// The checksum is the payload's byte sum modulo 256; the header is not summed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tolvane {

inline constexpr uint8_t FRAME_SYNC[2] = {0x44, 0x4C};

enum FrameType : int {
    FRAME_CONTROL = 2,        // control request (to device), identity reply (from device)
    FRAME_REGION_HEADER = 4,  // 256 image bytes, passed through unchanged
    FRAME_REGION_DATA = 5,    // address, length, up to 512 data bytes
    FRAME_STATUS = 6,         // 32-byte status reply
    FRAME_TYPE_NONE = 10,     // no frame type read yet; also the first type the receiver rejects
};

inline constexpr uint8_t CONTROL_IDENTIFY = 0x00;
inline constexpr uint8_t CONTROL_STAGE = 0x02;

inline constexpr uint8_t STAGE_BEGIN = 0;
inline constexpr uint8_t STAGE_END = 1;
inline constexpr uint8_t STAGE_VERIFY = 2;

inline constexpr size_t FRAME_HEADER_SIZE = 6;
inline constexpr size_t FRAME_OVERHEAD = FRAME_HEADER_SIZE + 1;

inline constexpr uint16_t REGION_HEADER_SIZE = 256;
inline constexpr uint16_t REGION_DATA_FIELDS = 8;  // address and length ahead of the data
inline constexpr uint16_t REGION_DATA_MAX = 512;
inline constexpr size_t REGION_HEADER_FRAME_SIZE = REGION_HEADER_SIZE + FRAME_OVERHEAD;                 // 263
inline constexpr size_t REGION_DATA_FRAME_MAX = REGION_DATA_FIELDS + REGION_DATA_MAX + FRAME_OVERHEAD;  // 527
inline constexpr size_t CONTROL_FRAME_MAX = 2 + FRAME_OVERHEAD;

// Replies from the device.
inline constexpr uint16_t IDENTITY_REPLY_LENGTH = 129;
inline constexpr size_t IDENTITY_VARIANT_OFFSET = 45;
inline constexpr uint16_t STATUS_REPLY_LENGTH = 32;
inline constexpr uint8_t REPLY_KIND_REGION_HEADER = 4;
inline constexpr uint8_t REPLY_KIND_REGION_DATA = 5;
// Offsets inside a status reply's payload.
inline constexpr size_t STATUS_OFFSET_STATUS = 0;
inline constexpr size_t STATUS_OFFSET_KIND = 1;
inline constexpr size_t STATUS_OFFSET_ADDRESS = 2;
inline constexpr size_t STATUS_OFFSET_LENGTH = 6;
inline constexpr size_t STATUS_OFFSET_DIGEST = 10;

// Largest payload the receiver collects.
inline constexpr uint16_t RECEIVE_CAPACITY = 2048;

inline uint8_t PayloadChecksum(const uint8_t* payload, size_t length) {
    uint32_t sum = 0;
    for (size_t i = 0; i < length; ++i) sum += payload[i];
    return static_cast<uint8_t>(sum);
}

inline void PutBE32(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

inline uint32_t GetBE32(const uint8_t* in) {
    return (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) | uint32_t{in[3]};
}

// Writes the six header bytes and the checksum around a payload of `payloadLength`
// bytes that already stands at frame + FRAME_HEADER_SIZE. Returns the frame's size.
inline size_t SealFrame(uint8_t* frame, uint8_t sequence, uint8_t type, uint16_t payloadLength) {
    frame[0] = FRAME_SYNC[0];
    frame[1] = FRAME_SYNC[1];
    frame[2] = sequence;
    frame[3] = type;
    frame[4] = static_cast<uint8_t>(payloadLength >> 8);
    frame[5] = static_cast<uint8_t>(payloadLength);
    frame[FRAME_HEADER_SIZE + payloadLength] = PayloadChecksum(frame + FRAME_HEADER_SIZE, payloadLength);
    return payloadLength + FRAME_OVERHEAD;
}

}  // namespace tolvane

#include "update/frame_receiver.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "update/frame_layout.h"

namespace tolvane {

void FrameReceiver::SetBuffer(uint8_t* buffer, uint16_t capacity) {
    m_buffer = buffer;
    m_capacity = capacity;
}

void FrameReceiver::SetHandler(FrameHandler handler) { m_handler = std::move(handler); }

void FrameReceiver::Feed(const uint8_t* bytes, uint16_t count) {
    if (m_buffer == nullptr) return;
    uint16_t i = 0;
    while (i < count) {
        const uint8_t b = bytes[i];
        switch (m_state) {
        case RX_SYNC_D:
            m_type = FRAME_TYPE_NONE;
            m_collected = 0;
            m_remaining = 0;
            m_sequence = 0;
            if (b == FRAME_SYNC[0]) m_state = RX_SYNC_L;
            ++i;
            break;
        case RX_SYNC_L:
            // A wrong second byte is not looked at again as a possible first sync byte.
            m_state = (b == FRAME_SYNC[1]) ? RX_SEQUENCE : RX_SYNC_D;
            ++i;
            break;
        case RX_SEQUENCE:
            m_sequence = b;
            m_state = RX_TYPE;
            ++i;
            break;
        case RX_TYPE:
            if (b < FRAME_TYPE_NONE) {
                m_type = b;
                m_state = RX_LENGTH_HIGH;
            } else {
                m_type = FRAME_TYPE_NONE;
                m_state = RX_SYNC_D;
            }
            ++i;
            break;
        case RX_LENGTH_HIGH:
            m_remaining = static_cast<uint16_t>(b << 8);
            m_state = RX_LENGTH_LOW;
            ++i;
            break;
        case RX_LENGTH_LOW:
            m_collected = 0;
            m_remaining = static_cast<uint16_t>(m_remaining | b);
            m_state = (m_remaining == 0) ? RX_CHECKSUM : RX_PAYLOAD;
            ++i;
            break;
        case RX_PAYLOAD: {
            const uint16_t k = std::min<uint16_t>(m_remaining, static_cast<uint16_t>(count - i));
            if (uint32_t{m_collected} + k > m_capacity) {
                // Too large for the buffer: drop the frame and hunt from the next byte.
                m_state = RX_SYNC_D;
                ++i;
                break;
            }
            std::memcpy(m_buffer + m_collected, bytes + i, k);
            m_collected = static_cast<uint16_t>(m_collected + k);
            m_remaining = static_cast<uint16_t>(m_remaining - k);
            i = static_cast<uint16_t>(i + k);
            if (m_remaining == 0) m_state = RX_CHECKSUM;
            break;
        }
        case RX_CHECKSUM:
        default:
            if (b == PayloadChecksum(m_buffer, m_collected) && m_handler) {
                m_state = RX_SYNC_D;
                m_handler(m_type, m_buffer, m_collected);
            }
            m_state = RX_SYNC_D;
            ++i;
            break;
        }
    }
}

void FrameReceiver::Reset() {
    m_state = RX_SYNC_D;
    m_sequence = 0;
    m_type = 10;
    m_collected = 0;
    m_remaining = 0;
}

}  // namespace tolvane

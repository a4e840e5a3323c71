// Rebuilds frames from the received byte stream and hands each good one to a handler.
// State carries over between Feed calls, so a frame may arrive in any number of pieces.
#pragma once

#include <cstdint>
#include <functional>

namespace tolvane {

// Called for each frame whose checksum is good. The payload points into the
// receiver's buffer and is valid only during the call.
using FrameHandler = std::function<void(int type, const uint8_t* payload, uint16_t length)>;

class FrameReceiver {
public:
    enum RxState : int {
        RX_SYNC_D = 0,
        RX_SYNC_L = 1,
        RX_SEQUENCE = 2,
        RX_TYPE = 3,
        RX_LENGTH_HIGH = 4,
        RX_LENGTH_LOW = 5,
        RX_PAYLOAD = 6,
        RX_CHECKSUM = 7,
    };

    void SetBuffer(uint8_t* buffer, uint16_t capacity);
    void SetHandler(FrameHandler handler);
    void Feed(const uint8_t* bytes, uint16_t count);
    // Forgets a frame half received: the next byte is looked at as a possible frame start.
    // The buffer and handler stay registered.
    void Reset();

    int State() const { return m_state; }

private:
    int m_state = RX_SYNC_D;
    uint16_t m_sequence = 0;
    int m_type = 10;  // FRAME_TYPE_NONE
    uint16_t m_collected = 0;
    uint16_t m_remaining = 0;
    uint8_t* m_buffer = nullptr;  // not owned
    uint16_t m_capacity = 0;
    FrameHandler m_handler;
};

}  // namespace tolvane

#include "update/device_identity.h"

#include <array>

#include "update/frame_layout.h"
#include "update/frame_receiver.h"
#include "update/frame_senders.h"
#include "update/update_context.h"

namespace tolvane {

std::optional<uint8_t> IdentifyDevice(SerialChannel& port, Clock& clock) {
    UpdateContext context;
    FrameReceiver receiver;
    std::array<uint8_t, 1024> frames{};
    std::optional<uint8_t> variant;
    receiver.SetBuffer(frames.data(), static_cast<uint16_t>(frames.size()));
    receiver.SetHandler([&](int type, const uint8_t* payload, uint16_t length) {
        if (type == FRAME_CONTROL && length == IDENTITY_REPLY_LENGTH && payload[0] == 0) {
            variant = payload[IDENTITY_VARIANT_OFFSET];
        }
    });
    for (int attempt = 0; attempt < IDENTIFY_TRIES && !variant; ++attempt) {
        port.DiscardInput();
        receiver.Reset();
        if (!SendControl(context, port, CONTROL_IDENTIFY)) continue;
        const uint64_t deadline = clock.GetTickCount64() + IDENTIFY_WAIT_MS;
        std::array<uint8_t, READ_CHUNK_SIZE> bytes{};
        while (!variant && clock.GetTickCount64() < deadline) {
            const uint32_t count = port.ReadAvailable(bytes.data());
            if (count > 0) receiver.Feed(bytes.data(), static_cast<uint16_t>(count));
        }
    }
    return variant;
}

}  // namespace tolvane

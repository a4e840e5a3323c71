// The update worker's own variables: created with the thread, touched by nothing else.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "update/frame_layout.h"
#include "update/package.h"
#include "update/reply_ledger.h"
#include "update/run_outcome.h"

namespace tolvane {

// Where a run stands. Odd states write a request; the even states from 2 to 10 wait for its
// reply. The states keep their names in code (`using enum` below) but are no plain integers.
enum class UpdateState : int {
    STATE_IDLE = 0,
    STATE_SEND_IDENTIFY = 1,
    STATE_WAIT_IDENTIFY = 2,
    STATE_SEND_BEGIN = 3,
    STATE_WAIT_BEGIN = 4,
    STATE_SEND_BLOCK = 5,
    STATE_WAIT_BLOCK = 6,
    STATE_SEND_END = 7,
    STATE_WAIT_END = 8,
    STATE_SEND_VERIFY = 9,
    STATE_WAIT_VERIFY = 10,
};

using enum UpdateState;

inline bool IsWaitingState(UpdateState state) {
    const int value = static_cast<int>(state);
    return value >= static_cast<int>(STATE_WAIT_IDENTIFY) && value % 2 == 0;
}

// What a state writes: the request of a send state, and the one a wait state writes again when
// its reply is overdue.
struct StateRequest {
    UpdateState send;
    UpdateState wait;
    bool block;      // a region header or data frame, else a control request:
    uint8_t opcode;  // CONTROL_IDENTIFY or CONTROL_STAGE
    uint8_t stage;   // with CONTROL_STAGE
};

inline constexpr StateRequest STATE_REQUESTS[] = {
    {STATE_SEND_IDENTIFY, STATE_WAIT_IDENTIFY, false, CONTROL_IDENTIFY, 0},
    {STATE_SEND_BEGIN, STATE_WAIT_BEGIN, false, CONTROL_STAGE, STAGE_BEGIN},
    {STATE_SEND_BLOCK, STATE_WAIT_BLOCK, true, 0, 0},
    {STATE_SEND_END, STATE_WAIT_END, false, CONTROL_STAGE, STAGE_END},
    {STATE_SEND_VERIFY, STATE_WAIT_VERIFY, false, CONTROL_STAGE, STAGE_VERIFY},
};

// The request of a send state or of a wait state; nothing for STATE_IDLE.
inline const StateRequest* RequestOf(UpdateState state) {
    for (const StateRequest& request : STATE_REQUESTS) {
        if (request.send == state || request.wait == state) return &request;
    }
    return nullptr;
}

// How long a waiting state waits for its reply before it resends.
inline constexpr uint64_t REPLY_TIMEOUT_MS = 1000;

struct UpdateContext {
    UpdateState state = STATE_IDLE;
    uint8_t retryBudget = 0;
    uint8_t sequence = 0;  // never reset between runs
    bool sendRegionHeaderNext = true;
    int32_t requestSnapshot = 0;
    uint64_t lastSendTime = 0;
    // The image after section selection; image.size is its size in bytes. Empty until the
    // package has been read and checked.
    UpdatePackage image;
    uint32_t imageOffset = 0;
    uint32_t lastBlockLength = 0;
    uint32_t regionAddress = 0;
    uint32_t regionLength = 0;
    uint32_t regionSent = 0;
    std::array<uint8_t, REGION_DATA_FIELDS> lastDataHeader{};
    // Kind of the block reply still owed (4 after a region header, 5 after region data), 0 once
    // it has been accepted. A success reply of another kind, or one that comes when none is
    // owed, answers a frame already acknowledged (a reply to a resend) and is not counted twice.
    uint8_t awaitedBlockReply = 0;
    // Verify refusals answered by closing and reopening the port in this run. They do not
    // spend retryBudget, so they have a limit of their own: a device that refuses verify
    // again and again ends the run with a verification error instead of looping for ever.
    uint8_t verifyReopens = 0;
    // Which status replies may still come for requests other than the one waited for.
    ReplyLedger replies;
    // Regions the device has named in this run, and units of the block budget the pauses
    // took, so a run whose budget runs out in a pause can say why.
    uint32_t regionsNamed = 0;
    uint32_t pausesTaken = 0;
    // The last request written or tried, for the host with the result; how often it was
    // written, refused and (a data frame) acknowledged with another address; and the variant
    // of this run's identity reply.
    SentRequest lastRequest;
    uint32_t sends = 0;
    uint32_t refusals = 0;
    uint32_t wrongEchoes = 0;
    uint8_t runVariant = VARIANT_ANY;
    // COM number of the port the worker opened; meaningful while the port is open.
    int openPortNumber = 0;
    std::array<uint8_t, 256> readBuffer{};
    std::array<uint8_t, RECEIVE_CAPACITY> receiveBuffer{};
};

}  // namespace tolvane

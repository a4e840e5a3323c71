// The update worker: the one thread that talks to the device. Between runs it idles; when the
// host raises m_updateRequested (with the package to send) it opens the chosen port and walks the device through
// identify, begin, the image's regions, end and verify, and ends every reported run with
// exactly one PostUpdateDone. A run the host withdraws ends silently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "update/clock.h"
#include "update/frame_receiver.h"
#include "update/update_context.h"
#include "update/worker_host.h"

namespace tolvane {

// Reopen tries after the device refused verify (it is taken to be restarting), and the
// pause before each.
inline constexpr int VERIFY_REOPEN_TRIES = 9;
inline constexpr uint32_t VERIFY_REOPEN_PAUSE_MS = 1000;
// How often a pause that the host lets m_stopWorker end looks at it.
inline constexpr uint32_t REOPEN_PAUSE_SLICE_MS = 50;
inline constexpr uint32_t IDLE_SLEEP_MS = 10;
inline constexpr uint8_t VERIFY_REOPEN_ROUNDS = 6;  // refusals of verify answered by a reopen, per run

inline constexpr uint8_t IDENTIFY_RETRY_BUDGET = 3;
inline constexpr uint8_t BEGIN_RETRY_BUDGET = 3;
inline constexpr uint8_t BLOCK_RETRY_BUDGET = 9;
inline constexpr uint8_t VERIFY_RETRY_BUDGET = 6;

// The most regions one update can send. Each region's first data frame, and each header after
// the first, goes out when its reply wait runs out: R regions spend 2R-1 units of the block
// budget on these pauses, so a sixth region's header meets an empty budget and the run ends
// with "Communication Timeout". Five regions spend all nine, leaving no room for a resend.
inline constexpr size_t MAX_REGIONS_PER_UPDATE = (BLOCK_RETRY_BUDGET + 1) / 2;
static_assert(MAX_REGIONS_PER_UPDATE == 5, "the texts say \"five\"");

class UpdateWorker {
public:
    // Registers the frame handler and the receive buffer, and sets up the context.
    UpdateWorker(WorkerHost& host, Clock& clock);
    UpdateWorker(const UpdateWorker&) = delete;
    UpdateWorker& operator=(const UpdateWorker&) = delete;

    // One loop pass: snapshot the request, withdrawal, read step, state action, idle sleep.
    void RunPass();
    // True once the host has asked the worker to end (read at the end of a pass).
    bool StopRequested() const;
    // Closes the port and raises m_workerExited, as the thread's last act.
    void Exit();

    // Frame handler, called by the receiver inside the read step.
    void HandleDeviceFrame(int type, const uint8_t* payload, uint16_t length);
    void HandleStatusReply(const uint8_t* payload, uint16_t length);
    // Ends a run with a result code, what decided it and the reply that did, if one did.
    // `pauseBudget`: the block budget ran out in a pause. `regionsRefused`: the package was
    // refused for the regions its image has.
    void FinishUpdate(int32_t code, RunFault fault = RunFault::None, const DeviceReply& reply = {},
                      std::optional<PauseBudgetSpent> pauseBudget = std::nullopt,
                      std::optional<size_t> regionsRefused = std::nullopt);
    // Records the selected port in the shared block and opens it. True only if it opened the
    // port in this call.
    bool SelectAndOpenPort();

    const UpdateContext& Context() const { return m_context; }

private:
    // Writes the request a state stands for (its first copy, or again after a time-out).
    void WriteRequest(const StateRequest& request);
    // Sends a control request and moves to `nextState`; a short write ends the run with 3.
    void SendControlRequest(uint8_t opcode, uint8_t stage, UpdateState nextState);
    // Writes the next block frame (header or data) and waits for its reply; a short write ends
    // the run with 3.
    void SendBlock();
    // The request about to be written, for the host.
    void RecordRequest(const SentRequest& request);
    // Writes the state's request again once its reply is more than 1000 ms overdue.
    void ApplyTimeoutRule(const StateRequest& request);
    // True if the state action ran a run's first step and the idle sleep is skipped.
    bool StateAction();
    void OnIdentityReply(const uint8_t* payload, uint16_t length);
    void OnBeginAccepted();
    void OnBlockReply(uint8_t status, uint8_t kind, const uint8_t* payload);
    void OnRegionNamed(const uint8_t* payload);
    void OnDataAcknowledged();
    // True if a successful block reply of this kind names the frame now waited for.
    bool NamesAwaitedBlock(uint8_t kind, const uint8_t* payload) const;
    // Checks the run's package again (its signature; the regions of the device's image) and
    // copies the device's sections of it; false (the run finished) if it is refused.
    bool LoadCheckedImage();
    // A block frame refused (or its data acknowledged with another address): sent again while
    // the budget lasts, else the run ends with `codeWhenSpent`.
    void RefuseBlock(int32_t codeWhenSpent, RunFault fault, const DeviceReply& reply);
    void ReopenAfterVerifyRefusal();
    // One pause between reopen tries. False when the host stopped the worker during it.
    bool PauseBeforeReopen();
    void SetProgress(int position);

    WorkerHost& m_host;
    Clock& m_clock;
    UpdateContext m_context;
    FrameReceiver m_receiver;
    // The package of the request seen at the top of the pass, and the one the current run
    // took when it started: the run sends this one whatever the host requests meanwhile.
    RequestSnapshot m_requested;
    RequestSnapshot m_run;
};

// The thread routine: runs passes until the host sets m_stopWorker, then exits. Returns 0.
uint32_t UpdateWorkerThread(WorkerHost& host, Clock& clock);

}  // namespace tolvane

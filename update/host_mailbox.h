// A WorkerHost whose user-interface side is a mailbox: the worker posts progress and results
// into one queue, and reads the selection from a snapshot that the host's thread publishes. Neither side ever waits for the other beyond a short lock on the mailbox.
// Only a change of the progress position is queued (and wakes the host): a run moves through
// about a hundred positions but acknowledges thousands of frames. The latest byte counts are
// kept for whoever wants to show them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "update/worker_host.h"

namespace tolvane {

struct HostEvent {
    enum Kind { Progress, UpdateDone } kind = Progress;
    ProgressReport progress;
    // With a result: the code and what the worker knows of why the run ended.
    RunOutcome outcome;
    // With a result: the verdict on that run's package signature. It travels with the result
    // because the worker may start another run before the host has taken this one.
    std::optional<SignatureVerdict> signature;
};

class HostMailbox : public WorkerHost {
public:
    explicit HostMailbox(SerialChannel& port) : m_port(port) {}

    // Host side: what the port list and the progress bar currently show.
    void PublishSelection(std::optional<uint32_t> entryData);
    // Called (on the worker's thread) after each event is queued, so a toolkit can wake its
    // own event loop. Set it before the worker starts.
    void SetWakeCallback(std::function<void()> wake) { m_wake = std::move(wake); }
    // See WorkerHost::StopEndsReopenPauses; set it before the worker starts.
    void SetStopEndsReopenPauses(bool ends) { m_stopEndsReopenPauses = ends; }
    // The signature rule of every run; set it before the worker starts.
    void SetSignaturePolicy(SignaturePolicy policy) { m_signatures = std::move(policy); }
    const SignaturePolicy& Policy() const { return m_signatures; }
    // See WorkerHost::AllowsMoreRegions; set it before the worker starts.
    void SetAllowMoreRegions(bool allow) { m_allowMoreRegions = allow; }

    // Takes the oldest event, waiting up to `timeoutMs` for one.
    std::optional<HostEvent> WaitEvent(uint32_t timeoutMs);
    std::optional<HostEvent> TryTakeEvent() { return WaitEvent(0); }
    // The last progress report the worker made, position and byte counts.
    ProgressReport LatestProgress();

    // WorkerHost
    WorkerShared& Shared() override { return m_shared; }
    SerialChannel& Port() override { return m_port; }
    std::optional<uint32_t> SelectedPortData() override;
    void PostProgress(const ProgressReport& report) override;
    void PostUpdateDone(const RunOutcome& outcome) override;
    bool StopEndsReopenPauses() const override { return m_stopEndsReopenPauses; }
    const SignaturePolicy& Signatures() override { return m_signatures; }
    bool AllowsMoreRegions() const override { return m_allowMoreRegions; }

private:
    void Push(const HostEvent& event);

    WorkerShared m_shared;
    SerialChannel& m_port;
    std::mutex m_lock;  // guards everything below
    std::condition_variable m_arrived;
    std::deque<HostEvent> m_events;
    std::optional<uint32_t> m_selection;
    ProgressReport m_latestProgress;
    int m_queuedPosition = -1;  // the position of the last progress event queued in this run
    std::function<void()> m_wake;
    bool m_stopEndsReopenPauses = false;
    bool m_allowMoreRegions = false;
    SignaturePolicy m_signatures;  // set before the worker starts, read only after
};

}  // namespace tolvane

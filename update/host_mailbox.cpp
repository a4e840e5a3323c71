#include "update/host_mailbox.h"

#include <chrono>

namespace tolvane {

void HostMailbox::PublishSelection(std::optional<uint32_t> entryData) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_selection = entryData;
}

std::optional<uint32_t> HostMailbox::SelectedPortData() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_selection;
}

void HostMailbox::PostProgress(const ProgressReport& report) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_latestProgress = report;
        if (report.position == m_queuedPosition) return;
        m_queuedPosition = report.position;
    }
    HostEvent event;
    event.kind = HostEvent::Progress;
    event.progress = report;
    Push(event);
}

void HostMailbox::PostUpdateDone(const RunOutcome& outcome) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_queuedPosition = -1;  // the host puts the bar back to 0 itself
    }
    HostEvent event;
    event.kind = HostEvent::UpdateDone;
    event.outcome = outcome;
    event.signature = m_shared.LastSignature();
    Push(event);
}

ProgressReport HostMailbox::LatestProgress() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_latestProgress;
}

void HostMailbox::Push(const HostEvent& event) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_events.push_back(event);
    }
    m_arrived.notify_all();
    if (m_wake) m_wake();
}

std::optional<HostEvent> HostMailbox::WaitEvent(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> guard(m_lock);
    // A poll with nothing queued returns at once, without a timed wait in the kernel.
    if (timeoutMs == 0 && m_events.empty()) return std::nullopt;
    if (!m_arrived.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return !m_events.empty(); })) {
        return std::nullopt;
    }
    HostEvent event = m_events.front();
    m_events.pop_front();
    return event;
}

}  // namespace tolvane

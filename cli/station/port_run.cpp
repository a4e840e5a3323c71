#include "cli/station/port_run.h"

#include "update/package.h"
#include "update/update_worker.h"

namespace tolvane::cli {

PortRun::PortRun(std::string given, int comNumber, const Settings& settings, Clock& clock)
    : m_given(std::move(given)), m_comNumber(comNumber), m_package(settings.package), m_clock(clock) {
    m_host.SetSignaturePolicy(settings.signatures);
    m_host.SetAllowMoreRegions(settings.allowMoreRegions);
    m_host.PublishSelection(static_cast<uint32_t>(comNumber));
    // A stop must not wait out the pauses before reopening a device that refused verify.
    m_host.SetStopEndsReopenPauses(true);
    m_host.Shared().m_updateRequested.Request(m_package);
    m_startedMs = clock.GetTickCount64();
    m_thread = std::thread([this] { Body(); });
}

void PortRun::Body() {
    try {
        UpdateWorkerThread(m_host, m_clock);
    } catch (...) {
        m_failure = std::current_exception();
        m_failed.store(true);
    }
}

bool PortRun::Take(std::optional<HostEvent> event) {
    bool changed = false;
    while (event) {
        changed = true;
        if (event->kind == HostEvent::UpdateDone && !m_result) {
            m_result = event->outcome.code;
            m_outcome = event->outcome;
            m_endedMs = m_clock.GetTickCount64();
        }
        event = m_host.TryTakeEvent();
    }
    return changed;
}

bool PortRun::TakeEvents() { return Take(m_host.TryTakeEvent()); }

bool PortRun::WaitEvents(uint32_t timeoutMs) { return Take(m_host.WaitEvent(timeoutMs)); }

std::optional<uint8_t> PortRun::Variant() {
    const uint8_t variant = m_host.Shared().m_deviceVariant.load();
    if (variant == VARIANT_ANY) return std::nullopt;
    return variant;
}

void PortRun::Stop() {
    if (!m_thread.joinable()) return;
    m_host.Shared().m_updateRequested.Withdraw();
    m_host.Shared().m_stopWorker.store(1);
    m_thread.join();
    TakeEvents();
}

std::string NamedAsGiven(const std::string& given, const std::string& portError) {
    // The port's error starts with what was opened; the person typed COM99, which opens
    // /dev/ttyACM34 (or \\.\COM99): both are named.
    if (given.empty() || portError.empty() || portError.rfind(given, 0) == 0) return portError;
    const size_t colon = portError.find(": ");
    if (colon == std::string::npos) return given + ": " + portError;
    return given + " (" + portError.substr(0, colon) + ")" + portError.substr(colon);
}

FailureFacts PortRun::Facts(const std::string& firmware) {
    FailureFacts facts;
    facts.outcome = m_outcome;
    facts.outcome.open.text = NamedAsGiven(m_given, facts.outcome.open.text);
    facts.firmwarePath = firmware;
    facts.package = m_package;  // the bytes this run was sent, never the file as it is now
    facts.progress = m_host.LatestProgress();
    facts.signature = m_host.Shared().LastSignature();
    return facts;
}

std::optional<std::string> PortRun::RecordedCause(const std::string& firmware) {
    if (!m_result) return std::nullopt;
    std::string cause = FailureCause(Facts(firmware));
    if (cause.empty()) return std::nullopt;
    return cause;
}

}  // namespace tolvane::cli

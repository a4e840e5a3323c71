// One port's update inside the flasher: its serial port, the mailbox the worker talks through,
// and the worker on a thread of its own. Several run side by side, one
// per port, over the same package, read once: each sends the same bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "cli/failure_cause.h"
#include "serial/serial_port.h"
#include "update/clock.h"
#include "update/host_mailbox.h"

namespace tolvane::cli {

// A port's open error with the port named as the person gave it, when that is not how the
// error names it: "COM99 (/dev/ttyACM34): No such file or directory".
std::string NamedAsGiven(const std::string& given, const std::string& portError);

class PortRun {
public:
    // What every run of a station shares.
    struct Settings {
        std::shared_ptr<const FirmwarePackage> package;  // the bytes to send, read once
        const SignaturePolicy& signatures;
        bool allowMoreRegions = false;  // --allow-more-regions
    };

    // Starts the update of the port with that COM number; `given` is the port as the person
    // named it, for every line printed about it.
    PortRun(std::string given, int comNumber, const Settings& settings, Clock& clock);
    ~PortRun() { Stop(); }
    PortRun(const PortRun&) = delete;
    PortRun& operator=(const PortRun&) = delete;

    const std::string& Given() const { return m_given; }
    int ComNumber() const { return m_comNumber; }

    // Takes what the worker posted; true when the progress position changed or the result came.
    bool TakeEvents();
    // Waits up to `timeoutMs` for the worker to post something, then takes it as TakeEvents does.
    bool WaitEvents(uint32_t timeoutMs);
    std::optional<int32_t> Result() const { return m_result; }
    // The worker's thread ended on an exception of its own rather than with a result.
    bool Failed() const { return m_failed.load(); }

    ProgressReport Progress() { return m_host.LatestProgress(); }
    // The request the worker is on, for the stage a run is in.
    SentRequest LastRequest() { return m_host.Shared().LastRequest(); }
    // The variant of the device's identity reply; nothing before one came.
    std::optional<uint8_t> Variant();
    uint64_t StartedMs() const { return m_startedMs; }
    // When the result came (0 before).
    uint64_t EndedMs() const { return m_endedMs; }

    // Stops the worker and waits for it; it closes the port on its way out. A result the worker
    // posted before it saw the stop is still taken.
    void Stop();
    // After Stop(): throws what ended the worker's thread, if anything did.
    void RethrowFailure() const {
        if (m_failure) std::rethrow_exception(m_failure);
    }

    // What to say beside a failed result (after Stop()).
    FailureFacts Facts(const std::string& firmware);
    // For the record: why the run failed, where more is known than the result text (after Stop()).
    std::optional<std::string> RecordedCause(const std::string& firmware);

private:
    void Body();
    bool Take(std::optional<HostEvent> event);

    std::string m_given;
    int m_comNumber;
    std::shared_ptr<const FirmwarePackage> m_package;
    Clock& m_clock;
    SerialPort m_port;
    HostMailbox m_host{m_port};
    std::optional<int32_t> m_result;
    RunOutcome m_outcome;  // with m_result
    uint64_t m_startedMs = 0;
    uint64_t m_endedMs = 0;
    std::exception_ptr m_failure;
    std::atomic<bool> m_failed{false};
    std::thread m_thread;  // last: starts once everything it uses exists
};

}  // namespace tolvane::cli

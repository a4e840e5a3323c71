// tolvane-flash: the command-line flasher for production lines. Runs the same update worker
// as the dialog, with this program as its host.
#include <atomic>
#include <mutex>
#include <optional>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "cli/failure_cause.h"
#include "cli/firmware_file.h"
#include "cli/flash_arguments.h"
#include "cli/flash_platform.h"
#include "cli/port_listing.h"
#include "cli/progress_view.h"
#include "cli/request_trace.h"
#include "serial/serial_port.h"
#include "update/clock.h"
#include "update/host_mailbox.h"
#include "update/update_result.h"
#include "update/update_worker.h"
#include "update/version.h"

using namespace tolvane;
using namespace tolvane::cli;

namespace {

constexpr uint32_t kEventWaitMs = 50;

// The update worker on a thread of its own. Stop() (or leaving scope) stops it and waits for
// it; the worker closes the port on its way out. What ends the thread other than a stop is
// kept for the main thread, rather than ending the process from the worker's thread.
class WorkerRun {
public:
    WorkerRun(HostMailbox& host, Clock& clock) : m_host(host), m_thread([this, &clock] { Body(clock); }) {}
    ~WorkerRun() { Stop(); }
    WorkerRun(const WorkerRun&) = delete;
    WorkerRun& operator=(const WorkerRun&) = delete;

    bool Failed() const { return m_failed.load(); }

    void Stop() {
        if (!m_thread.joinable()) return;
        {
            std::lock_guard<std::mutex> guard(m_host.Shared().m_requestLock);
            m_host.Shared().m_updateRequested = 0;
        }
        m_host.Shared().m_stopWorker.store(1);
        m_thread.join();
    }

    // After Stop(): throws what ended the worker's thread, if anything did.
    void RethrowFailure() const {
        if (m_failure) std::rethrow_exception(m_failure);
    }

private:
    void Body(Clock& clock) {
        try {
            UpdateWorkerThread(m_host, clock);
        } catch (...) {
            m_failure = std::current_exception();
            m_failed.store(true);
        }
    }

    HostMailbox& m_host;
    std::exception_ptr m_failure;
    std::atomic<bool> m_failed{false};
    std::thread m_thread;  // last: starts once everything it uses exists
};

// The result text on standard output, on a line of its own; the exit status is its code.
int ReportResult(int32_t code) {
    std::printf("%s\n", std::string(ResultText(code)).c_str());
    std::fflush(stdout);
    return code;
}

int Run(int argc, char** argv) {
    const PortNaming naming = SystemPortNaming();
    std::string error;
    const auto arguments = ParseFlashArguments(std::vector<std::string>(argv + 1, argv + argc), error, naming);
    if (!arguments) {
        std::fprintf(stderr, "tolvane-flash: %s\n%s", error.c_str(), FlashUsage(naming).c_str());
        return EXIT_USAGE;
    }
    if (arguments->version) {
        std::printf("tolvane-flash %s\n", std::string(ProgramVersion()).c_str());
        return 0;
    }
    if (arguments->help) {
        std::fputs(FlashUsage(naming).c_str(), stdout);
        return 0;
    }
    if (arguments->list) {
        SystemSources sources = OpenSystemSources(*arguments);
        std::fputs(FormatPortListing(BuildPortListing(*sources.ports, *sources.usb, !arguments->all, naming)).c_str(),
                   stdout);
        return 0;
    }
    if (arguments->doctor) {
        SystemSources sources = OpenSystemSources(*arguments);
        const DoctorReport report = BuildDoctorReport(GatherDoctorFacts(*arguments, *sources.ports, *sources.usb));
        std::fputs(report.text.c_str(), stdout);
        return report.exitCode;
    }
    // A port argument that names no port is a usage error, whatever the file.
    std::optional<int> portNumber;
    if (!arguments->port.empty()) {
        portNumber = ResolvePortArgument(arguments->port, naming);
        if (!portNumber) {
            std::fprintf(stderr, "tolvane-flash: not a port: %s\n%s", arguments->port.c_str(), FlashUsage(naming).c_str());
            return EXIT_USAGE;
        }
    }
    // A file that cannot be read at all ends the run before any port is looked up or opened,
    // with the result the worker would have reported.
    if (const auto reason = FirmwareFileUnreadable(arguments->firmware)) {
        std::fprintf(stderr, "tolvane-flash: cannot read %s: %s\n", arguments->firmware.c_str(), reason->c_str());
        return ReportResult(UPDATE_ERR_FILE_SYSTEM);
    }
    if (!portNumber) {
        // The port the dialog would select: the first Quarnel port.
        SystemSources sources = OpenSystemSources(*arguments);
        const PortListing listing = BuildPortListing(*sources.ports, *sources.usb, true, naming);
        if (listing.entries.size() < 2) {
            std::fputs("tolvane-flash: no Quarnel device port found (--list --all shows every port)\n", stderr);
            return ReportResult(UPDATE_ERR_OPEN_PORT);
        }
        portNumber = listing.entries[1].comNumber;
        std::fprintf(stderr, "Using %s (%s)\n", listing.entries[1].label.c_str(), listing.entries[1].node.c_str());
    }

    InstallStopHandler();

    SerialPort port;
    RequestTrace line(port);
    SteadyClock clock;
    HostMailbox host(line);
    host.PublishSelection(static_cast<uint32_t>(*portNumber));
    host.PublishFirmwarePath(arguments->firmware);
    // A stop must not wait out the pauses before reopening a device that refused verify.
    host.SetStopEndsReopenPauses(true);
    {
        std::lock_guard<std::mutex> guard(host.Shared().m_requestLock);
        host.Shared().m_updateRequested = 1;
    }
    WorkerRun worker(host, clock);

    ProgressView progress(stderr, IsInteractive(stderr));
    std::optional<int32_t> result;
    while (!result && StopExitCode() == 0 && !worker.Failed()) {
        // Woken by a change of position or a result, and at least every 50 ms, when the bar's
        // bytes and rate are brought up to date.
        const auto event = host.WaitEvent(kEventWaitMs);
        if (event && event->kind == HostEvent::UpdateDone) {
            result = event->code;
        } else if (!arguments->quiet) {
            progress.Update(host.LatestProgress(), clock.GetTickCount64());
        }
    }
    worker.Stop();
    worker.RethrowFailure();
    // A result that was posted before the worker saw the stop still counts.
    while (!result) {
        const auto event = host.TryTakeEvent();
        if (!event) break;
        if (event->kind == HostEvent::UpdateDone) result = event->code;
    }
    progress.Finish();
    if (!result) {
        std::fputs("Stopped\n", stdout);
        std::fflush(stdout);
        return StopExitCode();
    }
    FailureFacts facts;
    facts.code = *result;
    facts.portFailure = port.LastFailure();
    facts.portError = port.LastError();
    facts.firmwarePath = arguments->firmware;
    facts.deviceVariant = host.Shared().m_deviceVariant.load();
    facts.progress = host.LatestProgress();
    facts.lastRequest = line.LastRequest();
    std::fputs(DescribeFailure(facts, PermissionHelp()).c_str(), stderr);
    return ReportResult(*result);
}

}  // namespace

int main(int argc, char** argv) {
    // Nothing the flasher meets ends it with an abort: whatever is left unhandled is reported
    // with its reason, and the exit status says the flasher itself failed.
    try {
        return Run(argc, argv);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "tolvane-flash: %s\n", failure.what());
    } catch (...) {
        std::fputs("tolvane-flash: unexpected failure\n", stderr);
    }
    return EXIT_INTERNAL;
}

// tolvane-flash: the command-line flasher for production lines. Runs the same update worker
// as the dialog, with this program as its host.
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "cli/flash_arguments.h"
#include "cli/flash_platform.h"
#include "cli/port_listing.h"
#include "cli/progress_view.h"
#include "serial/serial_port.h"
#include "update/clock.h"
#include "update/host_mailbox.h"
#include "update/update_result.h"
#include "update/update_worker.h"

using namespace tolvane;
using namespace tolvane::cli;

namespace {

constexpr uint32_t kEventWaitMs = 50;

// Stops the worker and waits for it to leave; it closes the port on its way out.
void StopWorker(HostMailbox& host, std::thread& worker) {
    {
        std::lock_guard<std::mutex> guard(host.Shared().m_requestLock);
        host.Shared().m_updateRequested = 0;
    }
    host.Shared().m_stopWorker.store(1);
    worker.join();
}

}  // namespace

int main(int argc, char** argv) {
    const PortNaming naming = SystemPortNaming();
    std::string error;
    const auto arguments = ParseFlashArguments(std::vector<std::string>(argv + 1, argv + argc), error, naming);
    if (!arguments) {
        std::fprintf(stderr, "tolvane-flash: %s\n%s", error.c_str(), FlashUsage(naming).c_str());
        return EXIT_USAGE;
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
    std::optional<int> portNumber;
    if (arguments->port.empty()) {
        // The port the dialog would select: the first Quarnel port.
        SystemSources sources = OpenSystemSources(*arguments);
        const PortListing listing = BuildPortListing(*sources.ports, *sources.usb, true, naming);
        if (listing.entries.size() < 2) {
            std::fputs("tolvane-flash: no Quarnel device port found (--list --all shows every port)\n", stderr);
            std::printf("%s\n", std::string(ResultText(UPDATE_ERR_OPEN_PORT)).c_str());
            return UPDATE_ERR_OPEN_PORT;
        }
        portNumber = listing.entries[1].comNumber;
        std::fprintf(stderr, "Using %s (%s)\n", listing.entries[1].label.c_str(), listing.entries[1].node.c_str());
    } else {
        portNumber = ResolvePortArgument(arguments->port, naming);
    }
    if (!portNumber) {
        std::fprintf(stderr, "tolvane-flash: not a port: %s\n%s", arguments->port.c_str(), FlashUsage(naming).c_str());
        return EXIT_USAGE;
    }

    InstallInterruptHandler();

    SerialPort port;
    SteadyClock clock;
    HostMailbox host(port);
    host.PublishSelection(static_cast<uint32_t>(*portNumber));
    host.PublishFirmwarePath(arguments->firmware);
    {
        std::lock_guard<std::mutex> guard(host.Shared().m_requestLock);
        host.Shared().m_updateRequested = 1;
    }
    std::thread worker([&host, &clock] { UpdateWorkerThread(host, clock); });

    ProgressView progress(stderr, IsInteractive(stderr));
    std::optional<int32_t> result;
    while (!result && !Interrupted()) {
        // Woken by a change of position or a result, and at least every 50 ms, when the bar's
        // bytes and rate are brought up to date.
        const auto event = host.WaitEvent(kEventWaitMs);
        if (event && event->kind == HostEvent::UpdateDone) {
            result = event->code;
        } else if (!arguments->quiet) {
            progress.Update(host.LatestProgress(), clock.GetTickCount64());
        }
    }
    StopWorker(host, worker);
    // A result that was posted before the worker saw the interruption still counts.
    while (!result) {
        const auto event = host.TryTakeEvent();
        if (!event) break;
        if (event->kind == HostEvent::UpdateDone) result = event->code;
    }
    progress.Finish();
    if (!result) {
        std::fputs("Stopped\n", stderr);
        return EXIT_INTERRUPTED;
    }
    std::printf("%s\n", std::string(ResultText(*result)).c_str());
    std::fflush(stdout);
    return *result;
}

#include "cli/station/station_watch.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/failure_cause.h"
#include "cli/flash_platform.h"
#include "cli/station/port_run.h"
#include "cli/station/unit_tracker.h"
#include "update/update_result.h"

namespace tolvane::cli {

namespace {

constexpr uint32_t kLookMs = 250;  // between looks at the port list, while no run posts anything

std::string DeviceText(const ListedPort& port) {
    std::string text;
    if (port.device && !port.device->serialNumber.empty()) text = "serial " + port.device->serialNumber;
    if (port.device && !port.device->location.empty()) text += (text.empty() ? "at " : " at ") + port.device->location;
    return text.empty() ? port.label : text;
}

// The unit's result line in the record; a record log that cannot take it is said at once.
// False then.
bool Record(const WatchContext& context, PortRun& run) {
    context.record.Follow(run.Given(), run.Variant(), run.Progress(), context.clock.GetTickCount64());
    const uint64_t end = run.Result() ? run.EndedMs() : context.clock.GetTickCount64();
    std::string error;
    if (!context.record.Result(run.Given(), run.Result(), context.stopCode(), end - run.StartedMs(), run.Progress(),
                               run.RecordedCause(), error)) {
        std::fprintf(stderr, "tolvane-flash: %s\n", error.c_str());
        return false;
    }
    return true;
}

struct Unit {
    std::string key;
    std::string device;
    std::unique_ptr<PortRun> run;
    int lastDecile = -1;
};

}  // namespace

int WatchForUnits(const WatchContext& context) {
    const FlashArguments& arguments = context.arguments;
    UnitTracker tracker;
    std::vector<Unit> units;
    uint32_t started = 0;
    uint32_t passed = 0;
    uint32_t failed = 0;
    int firstFailure = 0;
    bool recordFailed = false;
    std::fprintf(stderr, "Watching for Quarnel devices to update with %s%s; Ctrl-C ends\n", arguments.firmware.c_str(),
                 arguments.count > 0 ? (" (" + std::to_string(arguments.count) + " devices)").c_str() : "");
    std::fflush(stderr);

    const auto done = [&] { return arguments.count > 0 && passed + failed >= arguments.count; };
    while (context.stopCode() == 0 && !done()) {
        const uint64_t now = context.clock.GetTickCount64();
        for (const ListedPort& port : tracker.Arrivals(context.makerPorts(), now)) {
            // Past --count, arrivals wait for a next run of the flasher.
            if (arguments.count > 0 && started >= arguments.count) {
                tracker.Finished(UnitKey(port));
                continue;
            }
            ++started;
            Unit unit;
            unit.key = UnitKey(port);
            unit.device = DeviceText(port);
            const std::string given = PortNameFor(port, context.naming);
            std::fprintf(stderr, "%s: %s plugged in, updating\n", given.c_str(), unit.device.c_str());
            context.record.Start(given, port.usbSerial, port.usbLocation);
            unit.run = std::make_unique<PortRun>(given, port.comNumber, arguments.firmware, context.signatures,
                                                 context.clock);
            units.push_back(std::move(unit));
        }
        std::fflush(stderr);

        if (units.empty()) {
            context.wait.Wait(kLookMs);
            continue;
        }
        units.front().run->WaitEvents(kLookMs);
        for (auto it = units.begin(); it != units.end();) {
            PortRun& run = *it->run;
            run.TakeEvents();
            context.record.Follow(run.Given(), run.Variant(), run.Progress(), context.clock.GetTickCount64());
            if (run.Failed()) {
                run.Stop();
                run.RethrowFailure();
            }
            const ProgressReport progress = run.Progress();
            if (!arguments.quiet && progress.imageSize > 0 && progress.position / 10 != it->lastDecile && !run.Result()) {
                it->lastDecile = progress.position / 10;
                std::fprintf(stderr, "%s: progress %d%% (%u of %u bytes)\n", run.Given().c_str(), progress.position,
                             progress.imageOffset, progress.imageSize);
            }
            if (!run.Result()) {
                ++it;
                continue;
            }
            run.Stop();
            recordFailed = !Record(context, run) || recordFailed;
            const int32_t code = *run.Result();
            if (code == 0) {
                ++passed;
            } else {
                ++failed;
                if (firstFailure == 0) firstFailure = code;
                std::fputs(DescribeFailure(run.Facts(arguments.firmware), context.permissionHelp).c_str(), stderr);
            }
            std::fprintf(context.human, "%s  %s  %s  %.1f s  (passed %u, failed %u)\n", run.Given().c_str(), it->device.c_str(),
                        std::string(ResultText(code)).c_str(),
                        static_cast<double>(run.EndedMs() - run.StartedMs()) / 1000.0, passed, failed);
            std::fflush(context.human);
            tracker.Finished(it->key);
            it = units.erase(it);
        }
        std::fflush(stderr);
    }

    // Stopped: every run still going ends, its port closed, with where it had got to.
    for (Unit& unit : units) unit.run->Stop();
    for (Unit& unit : units) {
        PortRun& run = *unit.run;
        recordFailed = !Record(context, run) || recordFailed;
        if (run.Result()) {
            // It ended before it saw the stop: its result counts.
            (*run.Result() == 0 ? passed : failed) += 1;
            if (*run.Result() != 0 && firstFailure == 0) firstFailure = *run.Result();
            std::fprintf(context.human, "%s  %s  %s\n", run.Given().c_str(), unit.device.c_str(),
                         std::string(ResultText(*run.Result())).c_str());
            continue;
        }
        const ProgressReport progress = run.Progress();
        std::fprintf(context.human, "%s  %s  Stopped at %s", run.Given().c_str(), unit.device.c_str(),
                     StageName(run.LastRequest().stage));
        if (progress.imageSize > 0) std::fprintf(context.human, ", %u of %u bytes", progress.imageOffset, progress.imageSize);
        std::fprintf(context.human, "\n");
    }
    std::fprintf(context.human, "passed %u, failed %u\n", passed, failed);
    std::fflush(context.human);
    if (context.stopCode() != 0 && !done()) return context.stopCode();
    if (firstFailure == 0 && recordFailed) return EXIT_RECORD_FAILED;
    return firstFailure;
}

}  // namespace tolvane::cli

#include "cli/station/station_watch.h"

#include <cstdio>
#include <string>
#include <vector>

#include "cli/failure_cause.h"
#include "cli/flash_platform.h"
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

struct Unit {
    std::string key;
    std::string device;
    PortRun* run = nullptr;  // the station's
    int comNumber = 0;
    int lastDecile = -1;
};

}  // namespace

int WatchForUnits(const WatchContext& context, Station& station) {
    const FlashArguments& arguments = station.Arguments();
    UnitTracker tracker;
    std::vector<Unit> units;
    uint32_t started = 0;
    std::fprintf(stderr, "Watching for Quarnel devices to update with %s%s; Ctrl-C ends\n",
                 context.firmwareFor ? "the newest release for each" : arguments.firmware.c_str(),
                 arguments.count > 0 ? (" (" + std::to_string(arguments.count) + " devices)").c_str() : "");
    std::fflush(stderr);

    const auto done = [&] { return arguments.count > 0 && station.Passed() + station.Failed() >= arguments.count; };
    // A record that could not be kept ends the watch once the units under way have ended.
    const auto recordLost = [&] { return !station.TakesUnits(); };
    while (station.StopCode() == 0 && !done() && !(recordLost() && units.empty())) {
        const uint64_t now = station.TimeSource().GetTickCount64();
        const std::vector<ListedPort> arrivals =
            recordLost() ? std::vector<ListedPort>{} : tracker.Arrivals(context.makerPorts(), now);
        for (const ListedPort& port : arrivals) {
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
            std::shared_ptr<const FirmwarePackage> package;
            if (context.firmwareFor) {
                std::string refusal;
                const auto chosen = context.firmwareFor(given, port.comNumber, refusal);
                if (!chosen) {
                    std::fprintf(stderr, "%s: %s\n", given.c_str(), refusal.c_str());
                    station.Refused(UPDATE_ERR_BROKEN_PACKAGE);
                    std::fprintf(station.Human(), "%s  %s  %s  (passed %u, failed %u)\n", given.c_str(),
                                 unit.device.c_str(), std::string(ResultText(UPDATE_ERR_BROKEN_PACKAGE)).c_str(),
                                 station.Passed(), station.Failed());
                    tracker.Finished(unit.key);
                    continue;
                }
                package = chosen->package;
                station.UsePackage(package->SourceName(), FileDigest{package->Size(), package->Sha256()},
                                   chosen->signature, chosen->release);
            }
            std::fprintf(stderr, "%s: %s plugged in, updating\n", given.c_str(), unit.device.c_str());
            unit.run = &station.Start({given, port.comNumber, port.usbSerial, port.usbLocation}, package);
            unit.comNumber = port.comNumber;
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
            station.Follow(run);
            if (run.Failed()) {
                run.Stop();
                run.RethrowFailure();
            }
            const ProgressReport progress = run.Progress();
            if (!arguments.quiet && progress.imageSize > 0 && progress.position / 10 != it->lastDecile &&
                !run.Result()) {
                it->lastDecile = progress.position / 10;
                std::fprintf(stderr, "%s: progress %d%% (%u of %u bytes)\n", run.Given().c_str(), progress.position,
                             progress.imageOffset, progress.imageSize);
            }
            if (!run.Result()) {
                ++it;
                continue;
            }
            run.Stop();
            station.Finish(run);
            const int32_t code = *run.Result();
            if (code == 0 && context.unitPassed) context.unitPassed(it->comNumber);
            // Several units may be under way: each line of the cause names its port.
            if (code != 0) {
                std::fputs(
                    PrefixLines(DescribeFailure(run.Facts(arguments.firmware), context.permissionHelp), run.Given())
                        .c_str(),
                    stderr);
            }
            std::fprintf(station.Human(), "%s  %s  %s  %.1f s  (passed %u, failed %u)\n", run.Given().c_str(),
                         it->device.c_str(), std::string(ResultText(code)).c_str(),
                         static_cast<double>(run.EndedMs() - run.StartedMs()) / 1000.0, station.Passed(),
                         station.Failed());
            std::fflush(station.Human());
            tracker.Finished(it->key);
            station.Release(run);
            it = units.erase(it);
        }
        std::fflush(stderr);
    }

    // Stopped: every run still going ends, its port closed, with where it had got to.
    for (Unit& unit : units) unit.run->Stop();
    for (Unit& unit : units) {
        PortRun& run = *unit.run;
        station.Finish(run);
        // One that ended before it saw the stop: its result counts.
        const std::string reached = run.Result() ? std::string(ResultText(*run.Result())) : Station::StoppedAt(run);
        std::fprintf(station.Human(), "%s  %s  %s\n", run.Given().c_str(), unit.device.c_str(), reached.c_str());
    }
    std::fprintf(station.Human(), "passed %u, failed %u\n", station.Passed(), station.Failed());
    std::fflush(station.Human());
    if (station.StopCode() != 0 && !done()) station.MarkStopped();
    if (station.StopCode() == 0 && !done() && recordLost()) {
        std::fprintf(stderr,
                     "tolvane-flash: stopped taking units: a unit's result could not be recorded (said above), "
                     "and a unit updated with no record must not follow it\n");
        return EXIT_RECORD_FAILED;
    }
    return station.ExitStatus();
}

}  // namespace tolvane::cli

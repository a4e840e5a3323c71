#include "cli/station/station_ports.h"

#include <cstdio>
#include <string>

#include "cli/failure_cause.h"
#include "cli/flash_platform.h"
#include "cli/station/progress_view.h"
#include "cli/station/station_view.h"
#include "update/update_result.h"

namespace tolvane::cli {

namespace {

constexpr uint32_t kEventWaitMs = 50;

// Per port: when its image started to move, for the rate.
struct RateStart {
    bool started = false;
    uint64_t ms = 0;
    uint32_t offset = 0;
};

PortStatus StatusOf(PortRun& run, const Target& target, RateStart& rate, uint64_t nowMs) {
    PortStatus status;
    status.port = run.Given();
    status.device = target.usbSerial;
    status.variant = run.Variant();
    status.stage = StageName(run.LastRequest().stage);
    status.progress = run.Progress();
    status.result = run.Result();
    if (status.progress.imageSize > 0 && !rate.started) rate = {true, nowMs, status.progress.imageOffset};
    if (rate.started && nowMs > rate.ms && status.progress.imageOffset > rate.offset) {
        status.bytesPerSecond = static_cast<double>(status.progress.imageOffset - rate.offset) * 1000.0 /
                                static_cast<double>(nowMs - rate.ms);
    }
    return status;
}

}  // namespace

int UpdateOnePort(const Target& target, Station& station) {
    const FlashArguments& arguments = station.Arguments();
    PortRun& run = station.Start(target);
    ProgressView progress(stderr, IsInteractive(stderr));
    while (!run.Result() && station.StopCode() == 0 && !run.Failed()) {
        // Woken by a change of position or a result, and at least every 50 ms, when the bar's
        // bytes and rate are brought up to date.
        run.WaitEvents(kEventWaitMs);
        station.Follow(run);
        if (!run.Result() && !arguments.quiet) progress.Update(run.Progress(), station.TimeSource().GetTickCount64());
    }
    run.Stop();
    run.RethrowFailure();
    progress.Finish();
    station.Finish(run);
    if (!run.Result()) {
        std::fputs("Stopped\n", station.Human());
        std::fflush(station.Human());
        return station.ExitStatus();
    }
    std::fputs(DescribeFailure(run.Facts(arguments.firmware), PermissionHelp()).c_str(), stderr);
    ReportResult(station.Human(), *run.Result());
    return station.ExitStatus();
}

int UpdatePorts(const std::vector<Target>& targets, Station& station) {
    const FlashArguments& arguments = station.Arguments();
    Clock& clock = station.TimeSource();
    for (const Target& target : targets) station.Start(target);
    const std::vector<PortRun*> runs = station.Runs();
    std::vector<RateStart> rates(runs.size());
    // Each port's result goes into the record as soon as it comes, not when the last port ends.
    std::vector<bool> recorded(runs.size(), false);
    const auto recordEnded = [&] {
        for (size_t i = 0; i < runs.size(); ++i) {
            if (recorded[i] || !runs[i]->Result()) continue;
            station.Finish(*runs[i]);
            recorded[i] = true;
        }
    };
    StationView view(stderr, IsInteractive(stderr), TerminalWidth(stderr));
    const auto statuses = [&] {
        const uint64_t now = clock.GetTickCount64();
        std::vector<PortStatus> all;
        for (size_t i = 0; i < runs.size(); ++i) all.push_back(StatusOf(*runs[i], targets[i], rates[i], now));
        return all;
    };
    while (station.StopCode() == 0) {
        PortRun* waiting = nullptr;
        bool failed = false;
        for (PortRun* run : runs) {
            if (!run->Result() && waiting == nullptr) waiting = run;
            failed = failed || run->Failed();
        }
        if (waiting == nullptr || failed) break;
        waiting->WaitEvents(kEventWaitMs);
        for (PortRun* run : runs) {
            run->TakeEvents();
            station.Follow(*run);
        }
        recordEnded();
        if (!arguments.quiet) view.Update(statuses(), clock.GetTickCount64());
    }
    for (PortRun* run : runs) run->Stop();
    for (PortRun* run : runs) run->RethrowFailure();
    if (!arguments.quiet) view.Finish(statuses());
    // Results posted before the stop, then the stopped runs.
    recordEnded();
    for (size_t i = 0; i < runs.size(); ++i) {
        if (!recorded[i]) station.Finish(*runs[i]);
    }

    std::vector<PortSummary> rows;
    const uint64_t now = clock.GetTickCount64();
    for (size_t i = 0; i < runs.size(); ++i) {
        PortRun& run = *runs[i];
        PortSummary row;
        row.port = run.Given();
        row.device = targets[i].usbSerial;
        row.variant = run.Variant();
        row.seconds = static_cast<double>((run.Result() ? run.EndedMs() : now) - run.StartedMs()) / 1000.0;
        if (run.Result()) {
            row.result = std::string(ResultText(*run.Result()));
            std::fputs(
                PrefixLines(DescribeFailure(run.Facts(arguments.firmware), PermissionHelp()), run.Given()).c_str(),
                stderr);
        } else {
            row.result = Station::StoppedAt(run);
        }
        rows.push_back(row);
    }
    std::fputs(SummaryTable(rows).c_str(), station.Human());
    std::fflush(station.Human());
    return station.ExitStatus();
}

}  // namespace tolvane::cli

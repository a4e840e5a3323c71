// tolvane-flash: the command-line flasher for production lines. Runs the same update worker
// as the dialog, with this program as its host: one worker per port, all at the same time.
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/failure_cause.h"
#include "cli/firmware_file.h"
#include "cli/flash_arguments.h"
#include "cli/flash_platform.h"
#include "cli/package_trust.h"
#include "cli/port_listing.h"
#include "cli/station/file_digest.h"
#include "cli/station/port_run.h"
#include "cli/station/progress_view.h"
#include "cli/station/station_view.h"
#include "cli/station/station_watch.h"
#include "cli/station/unit_record.h"
#include "discovery/serial_links.h"
#include "serial/com_number.h"
#include "update/clock.h"
#include "update/update_result.h"
#include "update/version.h"

using namespace tolvane;
using namespace tolvane::cli;

namespace {

constexpr uint32_t kEventWaitMs = 50;

// A port to update: as the person named it (or as the list shows it), its COM number, and
// what tells its device apart, where the list knows it.
struct Target {
    std::string given;
    int comNumber = 0;
    std::string usbSerial;
    std::string usbLocation;
};

// What every way of updating shares: the arguments, the clock, where text for people goes
// (standard error when standard output carries JSON), and the record.
struct Station {
    const FlashArguments& arguments;
    Clock& clock;
    FILE* human;
    UnitRecord& record;
    const SignaturePolicy& signatures;
    bool recordFailed = false;

    void Start(const Target& target) { record.Start(target.given, target.usbSerial, target.usbLocation); }
    void Follow(PortRun& run) { record.Follow(run.Given(), run.Variant(), run.Progress(), clock.GetTickCount64()); }
    void Finish(PortRun& run) {
        const uint64_t end = run.Result() ? run.EndedMs() : clock.GetTickCount64();
        std::string error;
        if (!record.Result(run.Given(), run.Result(), StopExitCode(), end - run.StartedMs(), run.Progress(),
                           run.RecordedCause(), error)) {
            std::fprintf(stderr, "tolvane-flash: %s\n", error.c_str());
            recordFailed = true;
        }
    }
    // A unit's status, unless the record could not be kept: a station must not go on believing
    // a record exists that does not.
    int Status(int status) const { return status == 0 && recordFailed ? EXIT_RECORD_FAILED : status; }
};

// The result text on a line of its own; the exit status is its code.
int ReportResult(FILE* out, int32_t code) {
    std::fprintf(out, "%s\n", std::string(ResultText(code)).c_str());
    std::fflush(out);
    return code;
}

// Ends the run, before any port is looked up or opened, when the package's signature does not
// hold (or is required and missing); otherwise says what it is and lets the run go on.
std::optional<int> RefuseUntrustedPackage(const PackageTrust& trust, const FlashArguments& arguments,
                                          UnitRecord& record, FILE* human) {
    for (const std::string& warning : trust.warnings) std::fprintf(stderr, "tolvane-flash: warning: %s\n", warning.c_str());
    if (!trust.policy) {
        std::fprintf(stderr, "tolvane-flash: %s\n", trust.error.c_str());
        return EXIT_USAGE;
    }
    if (trust.loaded != UPDATE_SUCCESS) {
        std::fprintf(stderr, "tolvane-flash: cannot read %s whole to check its signature\n", arguments.firmware.c_str());
        return ReportResult(human, trust.loaded);
    }
    if (trust.verdict.Refused()) {
        std::fprintf(stderr, "tolvane-flash: %s\n", trust.verdict.cause.c_str());
        std::string error;
        const bool recorded = record.PackageRefused(UPDATE_ERR_BROKEN_PACKAGE, trust.verdict.cause, error);
        if (!recorded) std::fprintf(stderr, "tolvane-flash: %s\n", error.c_str());
        const int status = ReportResult(human, UPDATE_ERR_BROKEN_PACKAGE);
        return recorded ? status : EXIT_RECORD_FAILED;
    }
    std::fprintf(stderr, "tolvane-flash: %s\n", SignatureNote(trust.verdict, arguments.firmware).c_str());
    record.SetSignature(SignatureFactsOf(trust.verdict));
    return std::nullopt;
}

int UsageError(const std::string& reason, PortNaming naming) {
    std::fprintf(stderr, "tolvane-flash: %s\n%s", reason.c_str(), FlashUsage(naming).c_str());
    return EXIT_USAGE;
}

// Every line of `text` with "PORT: " in front, so causes from several ports can be told apart.
std::string PrefixLines(const std::string& text, const std::string& port) {
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        const size_t stop = end == std::string::npos ? text.size() : end + 1;
        out += port + ": " + text.substr(start, stop - start);
        start = stop;
    }
    return out;
}

// One port, exactly as the flasher has always shown it: a progress bar, the cause of a failure
// on standard error, the result text on standard output.
int UpdateOnePort(const Target& target, Station& station) {
    const FlashArguments& arguments = station.arguments;
    station.Start(target);
    PortRun run(target.given, target.comNumber, arguments.firmware, station.signatures, station.clock);
    ProgressView progress(stderr, IsInteractive(stderr));
    while (!run.Result() && StopExitCode() == 0 && !run.Failed()) {
        // Woken by a change of position or a result, and at least every 50 ms, when the bar's
        // bytes and rate are brought up to date.
        run.WaitEvents(kEventWaitMs);
        station.Follow(run);
        if (!run.Result() && !arguments.quiet) progress.Update(run.Progress(), station.clock.GetTickCount64());
    }
    run.Stop();
    run.RethrowFailure();
    progress.Finish();
    station.Follow(run);
    station.Finish(run);
    if (!run.Result()) {
        std::fputs("Stopped\n", station.human);
        std::fflush(station.human);
        return StopExitCode();
    }
    std::fputs(DescribeFailure(run.Facts(arguments.firmware), PermissionHelp()).c_str(), stderr);
    return station.Status(ReportResult(station.human, *run.Result()));
}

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

// Where a run that has no result had got to.
std::string Reached(PortRun& run) {
    const ProgressReport progress = run.Progress();
    std::string text = std::string("Stopped at ") + StageName(run.LastRequest().stage);
    if (progress.imageSize > 0) {
        text += ", " + std::to_string(progress.imageOffset) + " of " + std::to_string(progress.imageSize) + " bytes";
    }
    return text;
}

// Several ports at once: a live line per port, causes per port, a summary table. The exit
// status is 0 when every port succeeded, else the code of the first port, in the order given,
// that did not; a stop gives the stop's status.
int UpdatePorts(const std::vector<Target>& targets, Station& station) {
    const FlashArguments& arguments = station.arguments;
    Clock& clock = station.clock;
    std::vector<std::unique_ptr<PortRun>> runs;
    for (const Target& target : targets) {
        station.Start(target);
        runs.push_back(
            std::make_unique<PortRun>(target.given, target.comNumber, arguments.firmware, station.signatures, clock));
    }
    std::vector<RateStart> rates(runs.size());
    // Each port's result goes into the record as soon as it comes, not when the last port ends.
    std::vector<bool> recorded(runs.size(), false);
    const auto recordEnded = [&] {
        for (size_t i = 0; i < runs.size(); ++i) {
            if (recorded[i] || !runs[i]->Result()) continue;
            station.Follow(*runs[i]);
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
    while (StopExitCode() == 0) {
        PortRun* waiting = nullptr;
        bool failed = false;
        for (const auto& run : runs) {
            if (!run->Result() && waiting == nullptr) waiting = run.get();
            failed = failed || run->Failed();
        }
        if (waiting == nullptr || failed) break;
        waiting->WaitEvents(kEventWaitMs);
        for (const auto& run : runs) {
            run->TakeEvents();
            station.Follow(*run);
        }
        recordEnded();
        if (!arguments.quiet) view.Update(statuses(), clock.GetTickCount64());
    }
    for (const auto& run : runs) run->Stop();
    for (const auto& run : runs) run->RethrowFailure();
    if (!arguments.quiet) view.Finish(statuses());
    // Results posted before the stop, then the stopped runs.
    recordEnded();
    for (size_t i = 0; i < runs.size(); ++i) {
        if (!recorded[i]) {
            station.Follow(*runs[i]);
            station.Finish(*runs[i]);
        }
    }

    bool stopped = false;
    int firstFailure = 0;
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
            if (*run.Result() != UPDATE_SUCCESS && firstFailure == 0) firstFailure = *run.Result();
            std::fputs(PrefixLines(DescribeFailure(run.Facts(arguments.firmware), PermissionHelp()), run.Given()).c_str(),
                       stderr);
        } else {
            stopped = true;
            row.result = Reached(run);
        }
        rows.push_back(row);
    }
    std::fputs(SummaryTable(rows).c_str(), station.human);
    std::fflush(station.human);
    if (stopped) return StopExitCode();
    return station.Status(firstFailure);
}

int Run(int argc, char** argv) {
    const PortNaming naming = SystemPortNaming();
    std::string error;
    const auto arguments = ParseFlashArguments(std::vector<std::string>(argv + 1, argv + argc), error, naming);
    if (!arguments) return UsageError(error, naming);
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
        const auto links = naming == PortNaming::DeviceNodes ? ReadSerialByIdLinks(arguments->devRoot)
                                                             : std::vector<SerialLink>{};
        std::fputs(FormatPortListing(BuildPortListing(*sources.ports, *sources.usb, !arguments->all, naming, links)).c_str(),
                   stdout);
        return 0;
    }
    if (arguments->doctor) {
        SystemSources sources = OpenSystemSources(*arguments);
        const DoctorReport report = BuildDoctorReport(GatherDoctorFacts(*arguments, *sources.ports, *sources.usb));
        std::fputs(report.text.c_str(), stdout);
        return report.exitCode;
    }
    FILE* const human = arguments->json ? stderr : stdout;
    for (const auto& [number, path] : arguments->bindings) BindComNumber(number, path);
    // A port argument that names no port, or a port named twice, is a usage error, whatever
    // the file.
    std::vector<Target> targets;
    std::set<int> named;
    for (const std::string& given : arguments->ports) {
        const auto number = ResolvePortArgument(given, naming);
        if (!number) return UsageError("not a port: " + given, naming);
        if (!named.insert(*number).second) return UsageError("port given twice: " + given, naming);
        targets.push_back({given, *number, "", ""});
    }
    // A file that cannot be read at all ends the run before any port is looked up or opened,
    // with the result the worker would have reported.
    if (const auto reason = FirmwareFileUnreadable(arguments->firmware)) {
        std::fprintf(stderr, "tolvane-flash: cannot read %s: %s\n", arguments->firmware.c_str(), reason->c_str());
        return ReportResult(human, UPDATE_ERR_FILE_SYSTEM);
    }
    // The package's digest, once, before any device is touched: the guard against the wrong
    // file, and the record of what went onto each unit.
    FileDigest digest;
    if (!arguments->sha256.empty() || arguments->json || !arguments->logFile.empty()) {
        const auto taken = FileSha256(arguments->firmware, error);
        if (!taken) {
            std::fprintf(stderr, "tolvane-flash: %s\n", error.c_str());
            return ReportResult(human, UPDATE_ERR_FILE_SYSTEM);
        }
        digest = *taken;
        if (!arguments->sha256.empty() && digest.sha256 != arguments->sha256) {
            std::fprintf(stderr, "tolvane-flash: %s is not the package wanted: its SHA-256 is %s, not %s\n",
                         arguments->firmware.c_str(), digest.sha256.c_str(), arguments->sha256.c_str());
            return EXIT_WRONG_PACKAGE;
        }
    }
    std::unique_ptr<RecordLog> log;
    if (!arguments->logFile.empty()) {
        log = OpenRecordLog(arguments->logFile, error);
        if (!log) {
            std::fprintf(stderr, "tolvane-flash: %s\n", error.c_str());
            return EXIT_RECORD_FAILED;
        }
    }
    UnitRecord record(arguments->json ? stdout : nullptr, std::move(log), arguments->firmware, digest);
    const PackageTrust trust = CheckPackageTrust(*arguments);
    if (const auto status = RefuseUntrustedPackage(trust, *arguments, record, human)) return *status;
    const SignaturePolicy& signatures = *trust.policy;

    if (arguments->watch) {
        InstallStopHandler();
        SteadyClock clock;
        const auto wait = OpenPortChangeWait(*arguments);
        WatchContext context{*arguments, naming, clock, *wait,
                             [&] {
                                 SystemSources sources = OpenSystemSources(*arguments);
                                 const PortListing listing = BuildPortListing(*sources.ports, *sources.usb, true, naming);
                                 return std::vector<ListedPort>(listing.entries.begin() + 1, listing.entries.end());
                             },
                             [] { return StopExitCode(); }, PermissionHelp(), human, record, signatures};
        return WatchForUnits(context);
    }

    // The maker ports of the list: for --serial, for a flasher given no port, and for what
    // tells each port's device apart in the record.
    PortListing listing;
    if (!arguments->serials.empty() || targets.empty() || record.Active()) {
        SystemSources sources = OpenSystemSources(*arguments);
        listing = BuildPortListing(*sources.ports, *sources.usb, true, naming);
    }
    const std::vector<ListedPort> makers(listing.entries.begin() + (listing.entries.empty() ? 0 : 1), listing.entries.end());
    for (const std::string& serial : arguments->serials) {
        const std::vector<ListedPort> found = FindPortsBySerial(listing, serial);
        if (found.empty()) {
            std::fprintf(stderr, "tolvane-flash: no Quarnel device with the serial number %s is connected\n", serial.c_str());
            return ReportResult(human, UPDATE_ERR_OPEN_PORT);
        }
        if (found.size() > 1) {
            std::string ports;
            for (const ListedPort& port : found) ports += " " + PortNameFor(port, naming);
            return UsageError("the serial number " + serial + " names more than one port:" + ports, naming);
        }
        if (!named.insert(found[0].comNumber).second) return UsageError("port given twice: serial " + serial, naming);
        targets.push_back({PortNameFor(found[0], naming), found[0].comNumber, "", ""});
    }
    if (targets.empty()) {
        if (makers.empty()) {
            std::fputs("tolvane-flash: no Quarnel device port found (--list --all shows every port)\n", stderr);
            return ReportResult(human, UPDATE_ERR_OPEN_PORT);
        }
        // Without a port the flasher never guesses which of several devices was meant.
        if (makers.size() > 1 && !arguments->everyPort) {
            std::fputs("tolvane-flash: several Quarnel devices are connected; name one with --port or --serial, or "
                       "give --every-port to update them all:\n",
                       stderr);
            for (const ListedPort& port : makers) {
                std::fprintf(stderr, "  %s  %s%s\n", port.label.c_str(), port.node.c_str(),
                             port.usbSerial.empty() ? "" : ("  serial " + port.usbSerial).c_str());
            }
            return EXIT_USAGE;
        }
        for (const ListedPort& port : makers) targets.push_back({PortNameFor(port, naming), port.comNumber, "", ""});
        if (targets.size() == 1) std::fprintf(stderr, "Using %s (%s)\n", makers[0].label.c_str(), makers[0].node.c_str());
    }
    for (Target& target : targets) {
        for (const ListedPort& port : makers) {
            if (port.comNumber != target.comNumber) continue;
            target.usbSerial = port.usbSerial;
            target.usbLocation = port.usbLocation;
        }
    }

    InstallStopHandler();
    SteadyClock clock;
    Station station{*arguments, clock, human, record, signatures};
    if (targets.size() == 1) return UpdateOnePort(targets[0], station);
    return UpdatePorts(targets, station);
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

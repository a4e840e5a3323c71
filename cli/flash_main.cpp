// tolvane-flash: the command-line flasher for production lines. Runs the same update worker
// as the dialog, with this program as its host: one worker per port, all at the same time.
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "cli/flash_arguments.h"
#include "cli/flash_platform.h"
#include "cli/flash_publish.h"
#include "cli/flash_setup.h"
#include "cli/latest_release.h"
#include "cli/package_trust.h"
#include "cli/port_listing.h"
#include "cli/station/station.h"
#include "cli/station/station_ports.h"
#include "cli/station/station_watch.h"
#include "update/clock.h"
#include "update/signature/trust_store.h"

using namespace tolvane;
using namespace tolvane::cli;

namespace {

// Updates each Quarnel device as it is plugged in, until stopped or --count devices.
int Watch(const FlashArguments& arguments, PortNaming naming, FILE* human, UnitRecord& record,
          const SignaturePolicy& signatures, std::shared_ptr<const FirmwarePackage> package,
          LatestForWatch* latest = nullptr) {
    InstallStopHandler();
    SteadyClock clock;
    const auto wait = OpenPortChangeWait(arguments);
    WatchContext context{naming,
                         *wait,
                         [&] {
                             SystemSources sources = OpenSystemSources(arguments);
                             const PortListing listing = BuildPortListing(*sources.ports, true, naming);
                             return std::vector<ListedPort>(listing.entries.begin() + 1, listing.entries.end());
                         },
                         PermissionHelp(),
                         {},
                         {}};
    if (latest != nullptr) {
        context.firmwareFor = [latest](const std::string& given, int comNumber, std::string& refusal) {
            return latest->FirmwareFor(given, comNumber, refusal);
        };
        context.unitPassed = [latest](int comNumber) { latest->Passed(comNumber); };
    }
    Station station(arguments, clock, human, record, std::move(package), signatures, StopExitCode,
                    FirstFailure::FirstToFail);
    return WatchForUnits(context, station);
}

// Updates the ports chosen: one with a progress bar, several side by side.
int UpdateTargets(const std::vector<Target>& targets, const FlashArguments& arguments, FILE* human, UnitRecord& record,
                  const PackageTrust& trust) {
    InstallStopHandler();
    SteadyClock clock;
    Station station(arguments, clock, human, record, trust.package, *trust.policy, StopExitCode,
                    FirstFailure::InOrderGiven);
    if (targets.size() == 1) return UpdateOnePort(targets[0], station);
    return UpdatePorts(targets, station);
}

// --watch --latest: the release chosen per device variant from the catalogue, each fetched once.
int WatchLatest(const FlashArguments& arguments, PortNaming naming, FILE* human) {
    LatestForWatch latest;
    if (const auto status = latest.Open(arguments, human)) return *status;
    std::unique_ptr<RecordLog> log;
    if (const auto status = OpenLog(arguments, log)) return *status;
    // No one package: each unit's records state the package of its variant, as read and sent.
    std::unique_ptr<Publisher> publisher;
    if (const auto status = StartPublishing(arguments, FileDigest{}, publisher)) return *status;
    UnitRecord record(arguments.json ? stdout : nullptr, std::move(log), latest.Location(), FileDigest{});
    record.SetForward(publisher.get());
    std::string error;
    std::vector<std::string> warnings;
    const auto signatures =
        MakeSignaturePolicy(SystemTrustSources(), arguments.trustKeys, arguments.requireSignature, error, warnings);
    for (const std::string& warning : warnings) std::fprintf(stderr, "tolvane-flash: warning: %s\n", warning.c_str());
    if (!signatures) {
        std::fprintf(stderr, "tolvane-flash: %s\n", error.c_str());
        return EXIT_USAGE;
    }
    return Watch(arguments, naming, human, record, *signatures, nullptr, &latest);
}

int Run(int argc, char** argv) {
    const PortNaming naming = SystemPortNaming();
    std::string error;
    auto arguments = ParseFlashArguments(std::vector<std::string>(argv + 1, argv + argc), error, naming);
    if (!arguments) return UsageError(error, naming);
    if (const auto status = AnswerWithoutUpdating(*arguments, naming)) return *status;
    FILE* const human = arguments->json ? stderr : stdout;
    std::vector<Target> targets;
    if (const auto status = NamedTargets(*arguments, naming, targets)) return *status;
    if (arguments->releases) return ListReleases(*arguments);
    if (arguments->watch && arguments->latest) return WatchLatest(*arguments, naming, human);
    LatestRelease latest;
    if (arguments->latest) {
        if (const auto status = ResolveLatestRelease(*arguments, naming, human, targets, latest)) return *status;
    }
    // The package is read here once (for --latest, the release in the cache), and every unit of
    // this run is sent those bytes: the digest --sha256 and the catalogue's listing are compared
    // with, and the record's digest and signer, are those of the bytes sent.
    std::optional<FirmwarePackage> package;
    if (const auto status = ReadPackage(*arguments, human, package)) return *status;
    if (arguments->latest) {
        if (const auto status = RefuseUnlistedRelease(*arguments, human, latest, *package)) return *status;
    } else {
        if (const auto status = RefuseUnlistedPackage(*arguments, human, *package)) return *status;
    }
    const FileDigest digest{package->Size(), package->Sha256()};
    std::unique_ptr<RecordLog> log;
    if (const auto status = OpenLog(*arguments, log)) return *status;
    std::unique_ptr<Publisher> publisher;
    if (const auto status = StartPublishing(*arguments, digest, publisher)) return *status;
    UnitRecord record(arguments->json ? stdout : nullptr, std::move(log), arguments->firmware, digest);
    record.SetForward(publisher.get());
    if (arguments->latest) record.SetRelease(ReleaseFactsOf(latest));
    const PackageTrust trust = CheckPackageTrust(*arguments, *package);
    if (const auto status = RefuseUntrustedPackage(trust, *arguments, record, human)) return *status;
    if (arguments->watch) return Watch(*arguments, naming, human, record, *trust.policy, trust.package);
    if (arguments->latest) {
        const int status = UpdateTargets(targets, *arguments, human, record, trust);
        if (status == 0) RecordLatestInstalled(latest);
        return status;
    }
    if (const auto status = ChooseTargets(*arguments, naming, record.Active(), human, targets)) return *status;
    return UpdateTargets(targets, *arguments, human, record, trust);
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

// tolvane-flash: the command-line flasher for production lines. Runs the same update worker
// as the dialog, with this program as its host: one worker per port, all at the same time.
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "cli/flash_arguments.h"
#include "cli/flash_platform.h"
#include "cli/flash_setup.h"
#include "cli/package_trust.h"
#include "cli/port_listing.h"
#include "cli/station/station.h"
#include "cli/station/station_ports.h"
#include "cli/station/station_watch.h"
#include "update/clock.h"

using namespace tolvane;
using namespace tolvane::cli;

namespace {

// Updates each Quarnel device as it is plugged in, until stopped or --count devices.
int Watch(const FlashArguments& arguments, PortNaming naming, FILE* human, UnitRecord& record,
          const PackageTrust& trust) {
    InstallStopHandler();
    SteadyClock clock;
    const auto wait = OpenPortChangeWait(arguments);
    const WatchContext context{naming, *wait,
                               [&] {
                                   SystemSources sources = OpenSystemSources(arguments);
                                   const PortListing listing = BuildPortListing(*sources.ports, true, naming);
                                   return std::vector<ListedPort>(listing.entries.begin() + 1, listing.entries.end());
                               },
                               PermissionHelp()};
    Station station(arguments, clock, human, record, trust.package, *trust.policy, StopExitCode,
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

int Run(int argc, char** argv) {
    const PortNaming naming = SystemPortNaming();
    std::string error;
    const auto arguments = ParseFlashArguments(std::vector<std::string>(argv + 1, argv + argc), error, naming);
    if (!arguments) return UsageError(error, naming);
    if (const auto status = AnswerWithoutUpdating(*arguments, naming)) return *status;
    FILE* const human = arguments->json ? stderr : stdout;
    std::vector<Target> targets;
    if (const auto status = NamedTargets(*arguments, naming, targets)) return *status;
    // The package is read here once, and every unit of this run is sent those bytes: the
    // record's digest and signer are those of the bytes sent.
    std::optional<FirmwarePackage> package;
    if (const auto status = ReadPackage(*arguments, human, package)) return *status;
    std::unique_ptr<RecordLog> log;
    if (const auto status = OpenLog(*arguments, log)) return *status;
    UnitRecord record(arguments->json ? stdout : nullptr, std::move(log), arguments->firmware,
                      FileDigest{package->Size(), package->Sha256()});
    const PackageTrust trust = CheckPackageTrust(*arguments, *package);
    if (const auto status = RefuseUntrustedPackage(trust, *arguments, record, human)) return *status;
    if (arguments->watch) return Watch(*arguments, naming, human, record, trust);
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

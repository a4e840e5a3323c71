#include "cli/latest_release.h"

#include <ctime>
#include <filesystem>
#include <map>

#include "cli/flash_platform.h"
#include "cli/flash_setup.h"
#include "cli/package_trust.h"
#include "cli/station/file_digest.h"
#include "serial/serial_port.h"
#include "update/catalogue/catalogue_client.h"
#include "update/catalogue/catalogue_policy.h"
#include "update/catalogue/catalogue_session.h"
#include "update/catalogue/package_cache.h"
#include "update/catalogue/release_choice.h"
#include "update/catalogue/state_files.h"
#include "update/catalogue/text_codes.h"
#include "update/catalogue/utc_time.h"
#include "update/clock.h"
#include "update/device_identity.h"
#include "update/signature/trust_store.h"
#include "update/update_result.h"

namespace tolvane::cli {

using namespace tolvane::catalogue;

namespace {

// Everything a run of the catalogue knows before it looks at a device.
using CatalogueRun = CatalogueSession;

// A refusal before any device was touched, or after identify only: said, recorded, result 11.
int Refuse(const FlashArguments& arguments, FILE* human, const std::string& file, const std::string& cause) {
    std::fprintf(stderr, "tolvane-flash: %s\n", cause.c_str());
    // The record log takes the refusal too, as it takes a refused package.
    std::unique_ptr<RecordLog> log;
    if (OpenLog(arguments, log)) return EXIT_RECORD_FAILED;
    UnitRecord record(arguments.json ? stdout : nullptr, std::move(log), file, FileDigest{});
    std::string error;
    const bool recorded = record.PackageRefused(UPDATE_ERR_BROKEN_PACKAGE, cause, error);
    if (!recorded) std::fprintf(stderr, "tolvane-flash: %s\n", error.c_str());
    const int status = ReportResult(human, UPDATE_ERR_BROKEN_PACKAGE);
    return recorded ? status : EXIT_RECORD_FAILED;
}

// The policy, the catalogue's place, the trusted root, the state and the refreshed catalogue.
// The exit status when the run ends.
std::optional<int> OpenCatalogue(const FlashArguments& arguments, FILE* human, CatalogueRun& run) {
    const CataloguePolicy policy = SystemCataloguePolicy();
    if (!policy.warning.empty()) std::fprintf(stderr, "tolvane-flash: warning: %s\n", policy.warning.c_str());
    CatalogueRequest request;
    request.location = arguments.catalogue;
    request.channel = arguments.channel;
    request.pin = arguments.pin;
    request.allowOlder = arguments.allowOlder;
    request.rootPath = arguments.catalogueRoot;
    request.stateFolder = arguments.stateFolder;
    request.caFile = arguments.caFile;
    request.networkTimeout = arguments.networkTimeout;
    const auto failure = OpenCatalogueSession(request, policy, static_cast<int64_t>(std::time(nullptr)), run);
    if (!failure) return std::nullopt;
    if (failure->usage) return UsageError(failure->message, SystemPortNaming());
    return Refuse(arguments, human, run.location, failure->message);
}

// Asks each target's device its variant; identify only.
std::optional<int> IdentifyTargets(const FlashArguments& arguments, FILE* human, const std::vector<Target>& targets,
                                   std::map<int, uint8_t>& variants) {
    SteadyClock clock;
    for (const Target& target : targets) {
        SerialPort port;
        if (!port.Open(target.comNumber)) {
            std::fprintf(stderr, "tolvane-flash: %s\n", port.LastError().c_str());
            return ReportResult(human, UPDATE_ERR_OPEN_PORT);
        }
        const auto variant = IdentifyDevice(port, clock);
        port.Close();
        if (!variant) {
            std::fprintf(stderr,
                         "tolvane-flash: the device on %s did not say which variant it is, so no release can be "
                         "chosen for it\n",
                         target.given.c_str());
            return ReportResult(human, UPDATE_ERR_COMM);
        }
        variants[target.comNumber] = *variant;
    }
    (void)arguments;
    return std::nullopt;
}

// The package's bytes as read against the catalogue's listing: nothing when they are the
// listed ones, else why not.
std::optional<std::string> UnlistedBytes(const FirmwarePackage& package, uint64_t length, const std::string& sha256) {
    if (package.Size() == length && package.Sha256() == sha256) return std::nullopt;
    return package.SourceName() + " is not the package the catalogue lists: it is " + std::to_string(package.Size()) +
           " bytes with SHA-256 " + package.Sha256() + ", the listing says " + std::to_string(length) +
           " bytes with SHA-256 " + sha256;
}

}  // namespace

std::optional<int> ResolveLatestRelease(FlashArguments& arguments, PortNaming naming, FILE* human,
                                        std::vector<Target>& targets, LatestRelease& latest) {
    CatalogueRun run;
    if (const auto status = OpenCatalogue(arguments, human, run)) return *status;
    if (const auto status =
            ChooseTargets(arguments, naming, arguments.json || !arguments.logFile.empty(), human, targets)) {
        return *status;
    }
    std::map<int, uint8_t> variants;
    if (const auto status = IdentifyTargets(arguments, human, targets, variants)) return *status;
    const CataloguePayload& catalogue = run.trusted->catalogue;
    const Release* chosen = nullptr;
    for (const Target& target : targets) {
        const uint8_t variant = variants[target.comNumber];
        const Choice choice = ChooseRelease(catalogue, variant, run.state, run.rules);
        if (choice.release == nullptr) {
            return Refuse(arguments, human, run.location, target.given + ": " + choice.refusal);
        }
        if (chosen != nullptr && chosen != choice.release) {
            return UsageError("the devices need different releases (" + chosen->version + " and " +
                                  choice.release->version + " on \"" + run.rules.channel +
                                  "\"); update them in separate runs",
                              naming);
        }
        chosen = choice.release;
        latest.variants.insert(variant);
    }
    std::string refusal;
    const std::string where = run.source->Where(chosen->package.path);
    int lastTenth = -1;
    const auto progress = [&](uint64_t received, uint64_t) {
        if (arguments.quiet || chosen->package.length == 0) return;
        const int tenth = static_cast<int>(received * 10 / chosen->package.length);
        if (tenth == lastTenth) return;
        lastTenth = tenth;
        std::fprintf(stderr, "download %d%%\n", tenth * 10);
    };
    const auto cached = FetchIntoCache(*run.source, *chosen, run.cacheFolder, progress, refusal);
    if (!cached) return Refuse(arguments, human, run.location, refusal);
    std::fprintf(
        stderr, "tolvane-flash: release %s on \"%s\" from the catalogue %s (version %llu): %s\n",
        chosen->version.c_str(), chosen->channel.c_str(), run.location.c_str(),
        static_cast<unsigned long long>(catalogue.version),
        cached->fromCache ? ("already downloaded, " + cached->packagePath).c_str() : ("downloaded " + where).c_str());
    arguments.firmware = cached->packagePath;
    latest.version = chosen->version;
    latest.channel = chosen->channel;
    latest.listedLength = chosen->package.length;
    latest.listedSha256 = chosen->package.sha256;
    latest.catalogueVersion = catalogue.version;
    latest.location = run.location;
    latest.stateFolder = run.stateFolder;
    latest.state = run.state;
    return std::nullopt;
}

std::optional<int> RefuseUnlistedRelease(const FlashArguments& arguments, FILE* human, const LatestRelease& latest,
                                         const FirmwarePackage& package) {
    const auto unlisted = UnlistedBytes(package, latest.listedLength, latest.listedSha256);
    if (!unlisted) return std::nullopt;
    return Refuse(arguments, human, latest.location, *unlisted);
}

void RecordLatestInstalled(const LatestRelease& latest) {
    std::string error;
    if (!RecordInstalledRelease(latest.stateFolder, latest.state, latest.variants, latest.version, error)) {
        std::fprintf(stderr, "tolvane-flash: warning: cannot record the release installed: %s\n", error.c_str());
    }
}

std::optional<int> RefuseUnlistedPackage(const FlashArguments& arguments, FILE* human, const FirmwarePackage& package) {
    const CataloguePolicy policy = SystemCataloguePolicy();
    if (!policy.requireCatalogue) return std::nullopt;
    // The catalogue may come from elsewhere (a copy on a stick): it must still carry the
    // installed root's signatures, since --catalogue-root is refused under this policy.
    CatalogueRun run;
    if (const auto status = OpenCatalogue(arguments, human, run)) return *status;
    for (const Release& release : run.trusted->catalogue.releases) {
        if (!UnlistedBytes(package, release.package.length, release.package.sha256)) return std::nullopt;
    }
    return Refuse(arguments, human, arguments.firmware,
                  arguments.firmware + " is not a release listed in the catalogue " + run.location +
                      ", and the administrator's policy (" + policy.place + ") requires one");
}

int ListReleases(const FlashArguments& arguments) {
    CatalogueRun run;
    if (const auto status = OpenCatalogue(arguments, stdout, run)) return *status;
    const CataloguePayload& catalogue = run.trusted->catalogue;
    std::printf("catalogue %s: version %llu (root version %llu), expires %s; channel \"%s\"\n", run.location.c_str(),
                static_cast<unsigned long long>(catalogue.version),
                static_cast<unsigned long long>(run.trusted->root.version), FormatUtcTime(catalogue.expires).c_str(),
                run.rules.channel.c_str());
    for (uint8_t variant : ListedVariants(catalogue)) {
        std::printf("variant %s:\n", VariantName(variant).c_str());
        const Choice choice = ChooseRelease(catalogue, variant, run.state, run.rules);
        for (const Release& release : catalogue.releases) {
            if (!release.Holds(variant)) continue;
            const bool isChosen = &release == choice.release;
            std::printf("  %s %-10s %-8s %s%s\n", isChosen ? "*" : " ", release.version.c_str(),
                        release.channel.c_str(), release.date.c_str(),
                        isChosen ? ("  chosen: " + choice.why).c_str() : "");
        }
        const auto installed = run.state.installed.find(variant);
        if (installed != run.state.installed.end()) {
            std::printf("    installed from the catalogue on this computer: %s\n", installed->second.c_str());
        }
        if (choice.release == nullptr) std::printf("    none chosen: %s\n", choice.refusal.c_str());
    }
    return 0;
}

struct LatestForWatch::State {
    FlashArguments arguments;
    CatalogueRun run;
    struct Chosen {
        UnitPackage package;
        std::string version;
    };
    std::map<uint8_t, Chosen> byVariant;
    std::map<int, uint8_t> variantOnPort;
};

LatestForWatch::LatestForWatch() : m_state(std::make_unique<State>()) {}
LatestForWatch::~LatestForWatch() = default;

std::optional<int> LatestForWatch::Open(const FlashArguments& arguments, FILE* human) {
    m_state->arguments = arguments;
    if (const auto status = OpenCatalogue(arguments, human, m_state->run)) return *status;
    std::fprintf(stderr, "tolvane-flash: catalogue %s, version %llu, channel \"%s\"\n", m_state->run.location.c_str(),
                 static_cast<unsigned long long>(m_state->run.trusted->catalogue.version),
                 m_state->run.rules.channel.c_str());
    return std::nullopt;
}

std::string LatestForWatch::Location() const { return m_state->run.location; }

std::optional<UnitPackage> LatestForWatch::FirmwareFor(const std::string& given, int comNumber, std::string& refusal) {
    SteadyClock clock;
    SerialPort port;
    if (!port.Open(comNumber)) {
        refusal = port.LastError();
        return std::nullopt;
    }
    const auto variant = IdentifyDevice(port, clock);
    port.Close();
    if (!variant) {
        refusal = "the device on " + given + " did not say which variant it is, so no release can be chosen for it";
        return std::nullopt;
    }
    m_state->variantOnPort[comNumber] = *variant;
    const auto known = m_state->byVariant.find(*variant);
    if (known != m_state->byVariant.end()) return known->second.package;
    CatalogueRun& run = m_state->run;
    const Choice choice = ChooseRelease(run.trusted->catalogue, *variant, run.state, run.rules);
    if (choice.release == nullptr) {
        refusal = choice.refusal;
        return std::nullopt;
    }
    const auto cached = FetchIntoCache(*run.source, *choice.release, run.cacheFolder, {}, refusal);
    if (!cached) return std::nullopt;
    // The one read of the variant's package, as of a named FILE: the listing is compared with
    // these bytes, the signature judged on them, and every unit of the variant is sent them.
    FirmwarePackageRead read = ReadFirmwarePackageBytes(cached->packagePath);
    if (!read.package) {
        refusal = "cannot read " + cached->packagePath + ": " + read.reason;
        return std::nullopt;
    }
    if (const auto unlisted =
            UnlistedBytes(*read.package, choice.release->package.length, choice.release->package.sha256)) {
        refusal = *unlisted;
        return std::nullopt;
    }
    // The package's own signature, judged once for the variant as it is for a named FILE; the
    // worker judges it again before each device is asked to begin.
    const PackageTrust trust = CheckPackageTrust(m_state->arguments, *read.package);
    if (!trust.policy || trust.verdict.Refused()) {
        refusal = !trust.policy ? trust.error : trust.verdict.cause;
        return std::nullopt;
    }
    std::fprintf(stderr, "tolvane-flash: variant %s gets release %s (%s); %s\n", VariantName(*variant).c_str(),
                 choice.release->version.c_str(), cached->fromCache ? "already downloaded" : "downloaded",
                 SignatureNote(trust.verdict, cached->packagePath).c_str());
    UnitPackage package{
        trust.package, SignatureFactsOf(trust.verdict),
        ReleaseFacts{choice.release->version, choice.release->channel, m_state->run.trusted->catalogue.version}};
    m_state->byVariant[*variant] = {package, choice.release->version};
    return package;
}

void LatestForWatch::Passed(int comNumber) {
    const auto variant = m_state->variantOnPort.find(comNumber);
    if (variant == m_state->variantOnPort.end()) return;
    const auto chosen = m_state->byVariant.find(variant->second);
    if (chosen == m_state->byVariant.end()) return;
    LatestRelease latest;
    latest.version = chosen->second.version;
    latest.variants = {variant->second};
    latest.stateFolder = m_state->run.stateFolder;
    latest.state = m_state->run.state;
    RecordLatestInstalled(latest);
}

ReleaseFacts ReleaseFactsOf(const LatestRelease& latest) {
    return ReleaseFacts{latest.version, latest.channel, latest.catalogueVersion};
}

}  // namespace tolvane::cli

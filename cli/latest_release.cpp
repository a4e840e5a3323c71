#include "cli/latest_release.h"

#include <ctime>
#include <filesystem>
#include <map>

#include "cli/device_identity.h"
#include "cli/flash_platform.h"
#include "cli/flash_setup.h"
#include "cli/package_trust.h"
#include "cli/station/file_digest.h"
#include "serial/serial_port.h"
#include "update/catalogue/catalogue_client.h"
#include "update/catalogue/catalogue_policy.h"
#include "update/catalogue/package_cache.h"
#include "update/catalogue/release_choice.h"
#include "update/catalogue/state_files.h"
#include "update/catalogue/text_codes.h"
#include "update/catalogue/utc_time.h"
#include "update/clock.h"
#include "update/signature/trust_store.h"
#include "update/update_result.h"

namespace tolvane::cli {

using namespace tolvane::catalogue;

namespace {

// Everything a run of the catalogue knows before it looks at a device.
struct CatalogueRun {
    CataloguePolicy policy;
    std::string location;
    std::unique_ptr<CatalogueSource> source;
    std::string stateFolder;
    std::string cacheFolder;
    CatalogueState state;
    std::optional<TrustedCatalogue> trusted;
    ChoiceRules rules;
};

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

std::string InstalledRootPath() {
    const TrustSources sources = SystemTrustSources();
    if (sources.keysFolder.empty()) return {};
    return (std::filesystem::path(sources.keysFolder).parent_path() / "catalogue" / "root.json").string();
}

// The policy, the catalogue's place, the trusted root, the state and the refreshed catalogue.
// The exit status when the run ends.
std::optional<int> OpenCatalogue(const FlashArguments& arguments, FILE* human, CatalogueRun& run) {
    run.policy = SystemCataloguePolicy();
    if (!run.policy.warning.empty()) std::fprintf(stderr, "tolvane-flash: warning: %s\n", run.policy.warning.c_str());
    run.location = !arguments.catalogue.empty() ? arguments.catalogue : run.policy.location;
    if (run.location.empty()) {
        return UsageError("no catalogue: give --catalogue URL|FOLDER (or the administrator sets catalogue = in the "
                          "policy)",
                          SystemPortNaming());
    }
    if (!run.policy.channel.empty() && !arguments.channel.empty() && arguments.channel != run.policy.channel) {
        return UsageError("the administrator's policy (" + run.policy.place + ") sets the channel \"" +
                              run.policy.channel + "\"; --channel cannot change it",
                          SystemPortNaming());
    }
    const bool strict = run.policy.requireCatalogue || !run.policy.minimumVersion.empty();
    if (strict && !arguments.catalogueRoot.empty()) {
        return UsageError("the administrator's policy (" + run.policy.place +
                              ") trusts the installed catalogue root only; --catalogue-root cannot replace it",
                          SystemPortNaming());
    }
    run.rules.channel = !run.policy.channel.empty() ? run.policy.channel
                        : !arguments.channel.empty() ? arguments.channel
                                                     : std::string(DEFAULT_CHANNEL);
    run.rules.pin = arguments.pin;
    run.rules.allowOlder = arguments.allowOlder;
    run.rules.minimumVersion = run.policy.minimumVersion;
    run.rules.minimumPlace = run.policy.place;

    const bool installedRoot = arguments.catalogueRoot.empty();
    const std::string rootPath = installedRoot ? InstalledRootPath() : arguments.catalogueRoot;
    std::string error;
    // The installed root counts only as the installed keys do: in a folder only the machine's
    // administrators can change, a file of theirs, no link.
    if (installedRoot && !IsMachineFolder(std::filesystem::path(rootPath).parent_path().string(), error)) {
        return Refuse(arguments, human, run.location, "the catalogue root " + rootPath + " cannot be trusted: " + error);
    }
    const auto rootText =
        ReadSmallFile(rootPath, ROOT_FILE_LIMIT, error, installedRoot ? FileOwner::Machine : FileOwner::Anyone);
    if (!rootText) return Refuse(arguments, human, run.location, "cannot read the catalogue root " + rootPath + ": " + error);
    const auto root = ReadTrustedRoot(*rootText, rootPath, error);
    if (!root) return Refuse(arguments, human, run.location, error);

    run.stateFolder = !arguments.stateFolder.empty() ? arguments.stateFolder : DefaultStateFolder();
    if (arguments.stateFolder.empty() && !arguments.catalogueRoot.empty()) {
        // A root of the person's own keeps its own record, so its versions never stand against
        // (or lift) the maker's; packages are shared, being kept by their SHA-256.
        Sha256Digest digest{};
        Sha256Of(reinterpret_cast<const uint8_t*>(rootText->data()), rootText->size(), digest);
        run.stateFolder = (std::filesystem::path(run.stateFolder) / "roots" / HexText(digest.data(), 8)).string();
    }
    run.cacheFolder = !arguments.stateFolder.empty() ? (std::filesystem::path(arguments.stateFolder) / "packages").string()
                                                      : DefaultCacheFolder();
    const auto stateText = ReadOwnFile(run.stateFolder, STATE_FILE_NAME, STATE_FILE_LIMIT, error);
    if (!stateText && !error.empty()) return Refuse(arguments, human, run.location, "cannot read the catalogue state " + error);
    if (stateText) {
        const auto state = ParseState(*stateText, error);
        if (!state) {
            return Refuse(arguments, human, run.location,
                          "the catalogue state " + run.stateFolder + "/" + STATE_FILE_NAME + " cannot be used: " + error);
        }
        run.state = *state;
    }

    NetworkOptions network;
    network.caFile = arguments.caFile;
    if (arguments.networkTimeout > 0) network.connectSeconds = network.stallSeconds = arguments.networkTimeout;
    run.source = OpenCatalogueSource(run.location, network, error);
    if (!run.source) return Refuse(arguments, human, run.location, "cannot use the catalogue " + error);
    const Refresh refresh = RefreshCatalogue(*run.source, *root, run.state, static_cast<int64_t>(std::time(nullptr)));
    if (!refresh.trusted) return Refuse(arguments, human, run.location, refresh.refusal);
    run.trusted = refresh.trusted;
    run.state = refresh.state;
    // What was accepted is remembered at once: a later run from an older copy is refused.
    if (!WriteFileAtomically(run.stateFolder, STATE_FILE_NAME, FormatState(run.state), error)) {
        return Refuse(arguments, human, run.location, "cannot keep the catalogue state: " + error);
    }
    return std::nullopt;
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
            std::fprintf(stderr, "tolvane-flash: the device on %s did not say which variant it is, so no release can be "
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
    if (const auto status = ChooseTargets(arguments, naming, arguments.json || !arguments.logFile.empty(), human, targets)) {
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
    std::fprintf(stderr, "tolvane-flash: release %s on \"%s\" from the catalogue %s (version %llu): %s\n",
                 chosen->version.c_str(), chosen->channel.c_str(), run.location.c_str(),
                 static_cast<unsigned long long>(catalogue.version),
                 cached->fromCache ? ("already downloaded, " + cached->packagePath).c_str()
                                   : ("downloaded " + where).c_str());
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
    CatalogueState state = latest.state;
    std::string error;
    // Another run may have moved the state on meanwhile: start from what is there now.
    if (const auto text = ReadOwnFile(latest.stateFolder, STATE_FILE_NAME, STATE_FILE_LIMIT, error)) {
        if (const auto now = ParseState(*text, error)) state = *now;
    }
    for (uint8_t variant : latest.variants) RecordInstalled(state, variant, latest.version);
    if (!WriteFileAtomically(latest.stateFolder, STATE_FILE_NAME, FormatState(state), error)) {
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
            std::printf("  %s %-10s %-8s %s%s\n", isChosen ? "*" : " ", release.version.c_str(), release.channel.c_str(),
                        release.date.c_str(), isChosen ? ("  chosen: " + choice.why).c_str() : "");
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
    if (const auto unlisted = UnlistedBytes(*read.package, choice.release->package.length, choice.release->package.sha256)) {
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
    UnitPackage package{trust.package, SignatureFactsOf(trust.verdict),
                        ReleaseFacts{choice.release->version, choice.release->channel,
                                     m_state->run.trusted->catalogue.version}};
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

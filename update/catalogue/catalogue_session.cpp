#include "update/catalogue/catalogue_session.h"

#include <filesystem>

#include "update/catalogue/state_files.h"
#include "update/catalogue/text_codes.h"
#include "update/sha256.h"
#include "update/signature/bounded_file.h"
#include "update/signature/trust_store.h"

namespace tolvane::catalogue {

namespace {

std::optional<SessionFailure> Usage(std::string message) { return SessionFailure{true, std::move(message)}; }
std::optional<SessionFailure> Refused(std::string message) { return SessionFailure{false, std::move(message)}; }

}  // namespace

std::string InstalledCatalogueRootPath() {
    const TrustSources sources = SystemTrustSources();
    if (sources.keysFolder.empty()) return {};
    return (std::filesystem::path(sources.keysFolder).parent_path() / "catalogue" / "root.json").string();
}

std::optional<SessionFailure> OpenCatalogueSession(const CatalogueRequest& request, const CataloguePolicy& policy,
                                                   int64_t now, CatalogueSession& session) {
    session.policy = policy;
    session.location = !request.location.empty() ? request.location : policy.location;
    if (session.location.empty()) {
        return Usage("no catalogue: give --catalogue URL|FOLDER (or the administrator sets catalogue = in the policy)");
    }
    if (!policy.channel.empty() && !request.channel.empty() && request.channel != policy.channel) {
        return Usage("the administrator's policy (" + policy.place + ") sets the channel \"" + policy.channel +
                     "\"; --channel cannot change it");
    }
    const bool strict = policy.requireCatalogue || !policy.minimumVersion.empty();
    if (strict && !request.rootPath.empty()) {
        return Usage("the administrator's policy (" + policy.place +
                     ") trusts the installed catalogue root only; --catalogue-root cannot replace it");
    }
    session.rules.channel = !policy.channel.empty()    ? policy.channel
                            : !request.channel.empty() ? request.channel
                                                       : std::string(DEFAULT_CHANNEL);
    session.rules.pin = request.pin;
    session.rules.allowOlder = request.allowOlder;
    session.rules.minimumVersion = policy.minimumVersion;
    session.rules.minimumPlace = policy.place;

    const bool installedRoot = request.rootPath.empty();
    const std::string rootPath = installedRoot ? InstalledCatalogueRootPath() : request.rootPath;
    std::string error;
    // The installed root counts only as the installed keys do: in a folder only the machine's
    // administrators can change, a file of theirs, no link.
    if (installedRoot && !IsMachineFolder(std::filesystem::path(rootPath).parent_path().string(), error)) {
        return Refused("the catalogue root " + rootPath + " cannot be trusted: " + error);
    }
    const auto rootText =
        ReadSmallFile(rootPath, ROOT_FILE_LIMIT, error, installedRoot ? FileOwner::Machine : FileOwner::Anyone);
    if (!rootText) return Refused("cannot read the catalogue root " + rootPath + ": " + error);
    const auto root = ReadTrustedRoot(*rootText, rootPath, error);
    if (!root) return Refused(error);

    session.stateFolder = !request.stateFolder.empty() ? request.stateFolder : DefaultStateFolder();
    if (request.stateFolder.empty() && !request.rootPath.empty()) {
        // A root of the person's own keeps its own record, so its versions never stand against
        // (or lift) the maker's; packages are shared, being kept by their SHA-256.
        Sha256Digest digest{};
        Sha256Of(reinterpret_cast<const uint8_t*>(rootText->data()), rootText->size(), digest);
        session.stateFolder =
            (std::filesystem::path(session.stateFolder) / "roots" / HexText(digest.data(), 8)).string();
    }
    session.cacheFolder = !request.stateFolder.empty()
                              ? (std::filesystem::path(request.stateFolder) / "packages").string()
                              : DefaultCacheFolder();
    const auto stateText = ReadOwnFile(session.stateFolder, STATE_FILE_NAME, STATE_FILE_LIMIT, error);
    if (!stateText && !error.empty()) return Refused("cannot read the catalogue state " + error);
    if (stateText) {
        const auto state = ParseState(*stateText, error);
        if (!state) {
            return Refused("the catalogue state " + session.stateFolder + "/" + STATE_FILE_NAME +
                           " cannot be used: " + error);
        }
        session.state = *state;
    }

    NetworkOptions network;
    network.caFile = request.caFile;
    if (request.networkTimeout > 0) network.connectSeconds = network.stallSeconds = request.networkTimeout;
    session.source = OpenCatalogueSource(session.location, network, error);
    if (!session.source) return Refused("cannot use the catalogue " + error);
    const Refresh refresh = RefreshCatalogue(*session.source, *root, session.state, now);
    if (!refresh.trusted) return Refused(refresh.refusal);
    session.trusted = refresh.trusted;
    session.state = refresh.state;
    // What was accepted is remembered at once: a later run from an older copy is refused.
    if (!WriteFileAtomically(session.stateFolder, STATE_FILE_NAME, FormatState(session.state), error)) {
        return Refused("cannot keep the catalogue state: " + error);
    }
    return std::nullopt;
}

std::optional<FetchedRelease> FetchReleaseFor(CatalogueSession& session, uint8_t variant, const FetchProgress& progress,
                                              std::string& refusal) {
    const Choice choice = ChooseRelease(session.trusted->catalogue, variant, session.state, session.rules);
    if (choice.release == nullptr) {
        refusal = choice.refusal;
        return std::nullopt;
    }
    const auto cached = FetchIntoCache(*session.source, *choice.release, session.cacheFolder, progress, refusal);
    if (!cached) return std::nullopt;
    return FetchedRelease{choice.release, *cached};
}

bool RecordInstalledRelease(const std::string& stateFolder, const CatalogueState& fallback,
                            const std::set<uint8_t>& variants, const std::string& version, std::string& error) {
    CatalogueState state = fallback;
    if (const auto text = ReadOwnFile(stateFolder, STATE_FILE_NAME, STATE_FILE_LIMIT, error)) {
        if (const auto now = ParseState(*text, error)) state = *now;
    }
    error.clear();
    for (uint8_t variant : variants) RecordInstalled(state, variant, version);
    return WriteFileAtomically(stateFolder, STATE_FILE_NAME, FormatState(state), error);
}

}  // namespace tolvane::catalogue

// One use of the catalogue by a front end, before any device is asked anything: the catalogue's
// place (given, or the administrator's), the trusted root (installed, or one the person names),
// the state of this computer, and the catalogue refreshed and checked. Then, once the device
// has said its variant, the release chosen for it and fetched into the package cache. The
// flasher's --latest and the dialog's newest release both go through here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "update/catalogue/catalogue_client.h"
#include "update/catalogue/catalogue_policy.h"
#include "update/catalogue/catalogue_source.h"
#include "update/catalogue/catalogue_state.h"
#include "update/catalogue/package_cache.h"
#include "update/catalogue/release_choice.h"

namespace tolvane::catalogue {

// What the person asked for (command-line options; empty: the default).
struct CatalogueRequest {
    std::string location;         // --catalogue (empty: the policy's)
    std::string channel;          // --channel
    std::string pin;              // --pin
    bool allowOlder = false;      // --allow-older
    std::string rootPath;         // --catalogue-root (empty: the installed root)
    std::string stateFolder;      // --state (empty: this user's folders)
    std::string caFile;           // --ca-file
    uint32_t networkTimeout = 0;  // seconds for connecting and for a stall (0: the defaults)
};

struct CatalogueSession {
    CataloguePolicy policy;
    std::string location;
    std::unique_ptr<CatalogueSource> source;
    std::string stateFolder;
    std::string cacheFolder;
    CatalogueState state;
    std::optional<TrustedCatalogue> trusted;
    ChoiceRules rules;
};

struct SessionFailure {
    bool usage = false;  // the options cannot be used together (the person's mistake)
    std::string message;
};

// The trusted root installed with the programs, beside the installed keys ("" when none).
std::string InstalledCatalogueRootPath();

// Opens `session` for `request` under `policy`; `now` in seconds since 1970 UTC. What was
// accepted (root and catalogue versions) is kept in the state at once. `session.location` is
// set before anything can be refused, so a refusal can name it.
std::optional<SessionFailure> OpenCatalogueSession(const CatalogueRequest& request, const CataloguePolicy& policy,
                                                   int64_t now, CatalogueSession& session);

// The release for `variant`, fetched into the cache (or found there) and checked against the
// listing; nothing, with the refusal, otherwise.
struct FetchedRelease {
    const Release* release = nullptr;
    CachedRelease cached;
};
std::optional<FetchedRelease> FetchReleaseFor(CatalogueSession& session, uint8_t variant, const FetchProgress& progress,
                                              std::string& refusal);

// After the devices were updated: `version` is the newest installed from the catalogue for
// `variants`. Starts from the state as it is now (another run may have moved it on). False,
// with the reason, when it cannot be kept.
bool RecordInstalledRelease(const std::string& stateFolder, const CatalogueState& fallback,
                            const std::set<uint8_t>& variants, const std::string& version, std::string& error);

}  // namespace tolvane::catalogue

// A client's checks of a catalogue, in this order, each before the next file is fetched:
//   1. newer roots one by one (N+1.root.json, N+2...), each signed by the threshold of the root
//      trusted so far and by its own, each exactly one version on; the last one not expired and
//      not older than the highest this computer has seen;
//   2. catalogue.json, signed by the threshold of the root's `catalogue` role, its version not
//      lower than the highest seen (unless the root's catalogue keys changed), not expired;
//   3. the chosen release's package and .sig: fetched no further than their listed lengths,
//      their length and SHA-256 as listed.
// Then the package's own signature is judged as for any package file. A refusal says what was
// refused and what attack it looks like, in words a person can act on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "update/catalogue/catalogue_payload.h"
#include "update/catalogue/catalogue_source.h"
#include "update/catalogue/catalogue_state.h"
#include "update/catalogue/root_metadata.h"

namespace tolvane::catalogue {

inline constexpr uint64_t ROOT_ROTATION_LIMIT = 1024;  // newer roots fetched in one refresh

struct TrustedCatalogue {
    RootMetadata root;
    CataloguePayload catalogue;
};

struct Refresh {
    std::optional<TrustedCatalogue> trusted;
    std::string refusal;   // when nothing is trusted
    CatalogueState state;  // what to remember once the catalogue was accepted
};

// Checks the installed root (an envelope signed by its own root threshold) and returns it.
std::optional<RootMetadata> ReadTrustedRoot(std::string_view text, const std::string& place, std::string& error);

// `now`: seconds since 1970-01-01 UTC, from the caller's clock.
Refresh RefreshCatalogue(CatalogueSource& source, const RootMetadata& installedRoot, const CatalogueState& state,
                         int64_t now);

// Fetches a listed file whole and checks its length and SHA-256; nothing, with the refusal,
// otherwise.
std::optional<std::string> FetchListedFile(CatalogueSource& source, const ListedFile& file,
                                           const FetchProgress& progress, std::string& refusal);

// Whether `bytes` are the listed file; the refusal otherwise (`where` names them).
bool MatchesListing(const std::string& bytes, const ListedFile& file, const std::string& where, std::string& refusal);

}  // namespace tolvane::catalogue

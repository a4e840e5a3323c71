// Packages from a catalogue, kept by their SHA-256 so a station's sixteen ports, and the next
// run, download a release once: FOLDER/<sha256>.bin with its signature beside it as
// FOLDER/<sha256>.bin.sig (where the package signature check looks for it). A cached file is
// used only if it is still exactly the listed one; otherwise it is fetched again.
#pragma once

#include <optional>
#include <string>

#include "update/catalogue/catalogue_payload.h"
#include "update/catalogue/catalogue_source.h"

namespace tolvane::catalogue {

struct CachedRelease {
    std::string packagePath;
    bool fromCache = false;  // no byte was fetched
};

std::optional<CachedRelease> FetchIntoCache(CatalogueSource& source, const Release& release,
                                            const std::string& cacheFolder, const FetchProgress& progress,
                                            std::string& refusal);

}  // namespace tolvane::catalogue

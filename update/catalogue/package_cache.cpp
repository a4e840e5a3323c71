#include "update/catalogue/package_cache.h"

#include <filesystem>

#include "update/catalogue/catalogue_client.h"
#include "update/catalogue/state_files.h"

namespace tolvane::catalogue {

namespace {

bool Cached(const std::string& folder, const std::string& name, const ListedFile& file) {
    std::string error;
    const auto bytes = ReadOwnFile(folder, name, static_cast<size_t>(file.length), error);
    std::string refusal;
    return bytes && MatchesListing(*bytes, file, name, refusal);
}

}  // namespace

std::optional<CachedRelease> FetchIntoCache(CatalogueSource& source, const Release& release,
                                            const std::string& cacheFolder, const FetchProgress& progress,
                                            std::string& refusal) {
    const std::string packageName = release.package.sha256 + ".bin";
    const std::string signatureName = packageName + ".sig";
    CachedRelease cached;
    cached.packagePath = (std::filesystem::path(cacheFolder) / packageName).string();
    if (Cached(cacheFolder, packageName, release.package) && Cached(cacheFolder, signatureName, release.signature)) {
        cached.fromCache = true;
        return cached;
    }
    const auto signature = FetchListedFile(source, release.signature, {}, refusal);
    if (!signature) return std::nullopt;
    const auto package = FetchListedFile(source, release.package, progress, refusal);
    if (!package) return std::nullopt;
    std::string error;
    if (!WriteFileAtomically(cacheFolder, signatureName, *signature, error) ||
        !WriteFileAtomically(cacheFolder, packageName, *package, error)) {
        refusal = "cannot keep the downloaded release: " + error;
        return std::nullopt;
    }
    return cached;
}

}  // namespace tolvane::catalogue

// The payload of catalogue.json: what the maker releases.
//
//   {"_type": "catalogue", "version": 14, "expires": "2027-02-01T00:00:00Z",
//    "releases": [{"version": "2.4.1", "channel": "stable", "date": "2027-01-04",
//                  "variants": [1, 2],
//                  "package": {"path": "probe-2.4.1.bin", "length": 70400, "sha256": "..."},
//                  "signature": {"path": "probe-2.4.1.bin.sig", "length": 135, "sha256": "..."}}]}
//
// "variants" are the device variants the package holds sections for (255: a section for any
// device); an image that is not a container holds every variant and lists [255].
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/catalogue/firmware_version.h"

namespace tolvane::catalogue {

inline constexpr size_t CATALOGUE_FILE_LIMIT = 1024 * 1024;      // bytes of a catalogue.json
inline constexpr size_t RELEASE_LIMIT = 1000;                    // releases one catalogue lists
inline constexpr size_t CATALOGUE_PATH_LIMIT = 200;              // characters of a listed path
inline constexpr uint64_t CATALOGUE_PACKAGE_LIMIT = UINT32_MAX;  // bytes of a listed package
inline constexpr size_t CATALOGUE_SIGNATURE_LIMIT = 4096;        // bytes of a listed .sig
inline constexpr std::string_view DEFAULT_CHANNEL = "stable";

struct ListedFile {
    std::string path;  // relative to the catalogue's folder
    uint64_t length = 0;
    std::string sha256;  // 64 lowercase hex digits
    bool operator==(const ListedFile&) const = default;
};

struct Release {
    std::string version;
    FirmwareVersion parsedVersion;
    std::string channel{DEFAULT_CHANNEL};
    std::string date;  // YYYY-MM-DD
    std::vector<uint8_t> variants;
    ListedFile package;
    ListedFile signature;

    bool Holds(uint8_t variant) const;
};

struct CataloguePayload {
    uint64_t version = 1;
    int64_t expires = 0;
    std::vector<Release> releases;
};

// A listed path a client can fetch from any folder or host without leaving it: 1 to 200
// characters of letters, digits and "._-+" in parts separated by single '/', no part "." or
// "..", none starting with '.', so no scheme, drive, absolute path, backslash or parent.
bool IsSafeListedPath(std::string_view path);

// A channel's name: 1 to 32 lowercase letters, digits and '-'.
bool IsChannelName(std::string_view name);

// Nothing, with the reason in `error`, unless the payload is such a catalogue; a release's
// fault names the release.
std::optional<CataloguePayload> ParseCatalogue(std::string_view payload, std::string& error);
std::string FormatCatalogue(const CataloguePayload& catalogue);

}  // namespace tolvane::catalogue

// The catalogue's root metadata: the payload of N.root.json. It names the keys and, for each of
// the two roles, which keys hold it and how many of their signatures it takes:
//
//   {"_type": "root", "version": 1, "expires": "2028-01-01T00:00:00Z",
//    "keys": {"<key id>": {"name": "Quarnel root A", "p256": "04..."}},
//    "roles": {"root": {"keyids": ["<key id>"], "threshold": 1},
//              "catalogue": {"keyids": ["<key id>"], "threshold": 1}}}
//
// `root` signs the next root; `catalogue` signs catalogue.json.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/catalogue/dsse_envelope.h"
#include "update/signature/ecdsa_p256.h"

namespace tolvane::catalogue {

inline constexpr size_t ROOT_FILE_LIMIT = 64 * 1024;  // bytes of an N.root.json
inline constexpr size_t ROOT_KEY_LIMIT = 32;          // keys one root names

struct CatalogueKey {
    std::string name;
    P256PublicKey point{};
};

struct Role {
    std::vector<std::string> keyIds;
    uint32_t threshold = 1;
    bool operator==(const Role&) const = default;
};

struct RootMetadata {
    uint64_t version = 1;
    int64_t expires = 0;                       // seconds since 1970-01-01 UTC
    std::map<std::string, CatalogueKey> keys;  // by key id
    Role root;
    Role catalogue;
};

// Nothing, with the reason in `error`, unless the payload is such a root: every key id the
// whole SHA-256 of its point, every role's keys named in `keys`, thresholds from 1 to the
// role's key count.
std::optional<RootMetadata> ParseRoot(std::string_view payload, std::string& error);
std::string FormatRoot(const RootMetadata& root);

// How many distinct keys of `role` made a good signature over the envelope's PAE.
uint32_t GoodSignatures(const Envelope& envelope, const RootMetadata& root, const Role& role);

}  // namespace tolvane::catalogue

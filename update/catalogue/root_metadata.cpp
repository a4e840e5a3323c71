#include "update/catalogue/root_metadata.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "update/catalogue/text_codes.h"
#include "update/catalogue/utc_time.h"

namespace tolvane::catalogue {

using nlohmann::json;

namespace {

std::optional<Role> ParseRole(const json& roles, const char* name, const RootMetadata& root, std::string& error) {
    const auto entry = roles.find(name);
    if (entry == roles.end() || !entry->is_object()) {
        error = std::string("it has no role \"") + name + "\"";
        return std::nullopt;
    }
    const auto keyIds = entry->find("keyids");
    const auto threshold = entry->find("threshold");
    if (keyIds == entry->end() || !keyIds->is_array() || threshold == entry->end() ||
        !threshold->is_number_unsigned()) {
        error = std::string("the role \"") + name + "\" needs keyids and a threshold";
        return std::nullopt;
    }
    Role role;
    for (const json& id : *keyIds) {
        if (!id.is_string() || !root.keys.contains(id.get<std::string>())) {
            error = std::string("the role \"") + name + "\" names a key the root does not hold";
            return std::nullopt;
        }
        if (std::find(role.keyIds.begin(), role.keyIds.end(), id.get<std::string>()) != role.keyIds.end()) {
            error = std::string("the role \"") + name + "\" names a key twice";
            return std::nullopt;
        }
        role.keyIds.push_back(id.get<std::string>());
    }
    const auto value = threshold->get<uint64_t>();
    if (value < 1 || value > role.keyIds.size()) {
        error = std::string("the role \"") + name + "\" has a threshold of " + std::to_string(value) + " for " +
                std::to_string(role.keyIds.size()) + " keys";
        return std::nullopt;
    }
    role.threshold = static_cast<uint32_t>(value);
    return role;
}

json FormatRole(const Role& role) { return {{"keyids", role.keyIds}, {"threshold", role.threshold}}; }

}  // namespace

std::optional<RootMetadata> ParseRoot(std::string_view payload, std::string& error) {
    const json document = json::parse(payload, nullptr, false);
    if (document.is_discarded() || !document.is_object() || document.value("_type", "") != "root") {
        error = "its payload is not root metadata";
        return std::nullopt;
    }
    RootMetadata root;
    const auto version = document.find("version");
    const auto expires = document.find("expires");
    const auto keys = document.find("keys");
    const auto roles = document.find("roles");
    if (version == document.end() || !version->is_number_unsigned() || version->get<uint64_t>() < 1) {
        error = "its version is not a whole number from 1";
        return std::nullopt;
    }
    root.version = version->get<uint64_t>();
    const auto expiry =
        expires != document.end() && expires->is_string() ? ParseUtcTime(expires->get<std::string>()) : std::nullopt;
    if (!expiry) {
        error = "its expiry is not a time like 2028-01-01T00:00:00Z";
        return std::nullopt;
    }
    root.expires = *expiry;
    if (keys == document.end() || !keys->is_object() || keys->size() > ROOT_KEY_LIMIT || roles == document.end() ||
        !roles->is_object()) {
        error = "it needs keys (at most " + std::to_string(ROOT_KEY_LIMIT) + ") and roles";
        return std::nullopt;
    }
    for (const auto& [id, entry] : keys->items()) {
        const auto point = entry.is_object() && entry.contains("p256") && entry["p256"].is_string()
                               ? ParseHex(entry["p256"].get<std::string>())
                               : std::nullopt;
        if (!point || point->size() != 65 || (*point)[0] != 0x04) {
            error = "the key " + id + " is not an uncompressed P-256 point";
            return std::nullopt;
        }
        CatalogueKey key;
        key.name = entry.value("name", "");
        std::copy(point->begin(), point->end(), key.point.begin());
        if (CatalogueKeyId(key.point) != id) {
            error = "the key listed as " + id + " has another id (the SHA-256 of its point)";
            return std::nullopt;
        }
        root.keys.emplace(id, std::move(key));
    }
    auto rootRole = ParseRole(*roles, "root", root, error);
    if (!rootRole) return std::nullopt;
    auto catalogueRole = ParseRole(*roles, "catalogue", root, error);
    if (!catalogueRole) return std::nullopt;
    root.root = std::move(*rootRole);
    root.catalogue = std::move(*catalogueRole);
    return root;
}

std::string FormatRoot(const RootMetadata& root) {
    json keys = json::object();
    for (const auto& [id, key] : root.keys) {
        keys[id] = {{"name", key.name}, {"p256", HexText(key.point.data(), key.point.size())}};
    }
    const json document = {{"_type", "root"},
                           {"version", root.version},
                           {"expires", FormatUtcTime(root.expires)},
                           {"keys", keys},
                           {"roles", {{"root", FormatRole(root.root)}, {"catalogue", FormatRole(root.catalogue)}}}};
    return document.dump(2) + "\n";
}

uint32_t GoodSignatures(const Envelope& envelope, const RootMetadata& root, const Role& role) {
    const std::string pae = PreAuthEncoding(envelope.payloadType, envelope.payload);
    std::set<std::string> counted;
    for (const EnvelopeSignature& signature : envelope.signatures) {
        if (counted.contains(signature.keyId)) continue;  // one key counts once, however often it signs
        if (std::find(role.keyIds.begin(), role.keyIds.end(), signature.keyId) == role.keyIds.end()) continue;
        const auto key = root.keys.find(signature.keyId);
        if (key == root.keys.end()) continue;
        if (VerifyP256(key->second.point, reinterpret_cast<const uint8_t*>(pae.data()), pae.size(),
                       signature.signature) == EcdsaCheck::Valid) {
            counted.insert(signature.keyId);
        }
    }
    return static_cast<uint32_t>(counted.size());
}

}  // namespace tolvane::catalogue

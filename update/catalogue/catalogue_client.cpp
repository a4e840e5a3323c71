#include "update/catalogue/catalogue_client.h"

#include "update/catalogue/text_codes.h"
#include "update/catalogue/utc_time.h"
#include "update/sha256.h"

namespace tolvane::catalogue {

namespace {

std::string Expired(const std::string& where, int64_t expires) {
    return where + " expired on " + FormatUtcTime(expires) +
           ": someone may be serving an old copy to hold back updates (a freeze); the maker must sign a current one";
}

std::string FetchRefusal(const Fetched& fetched, const std::string& where, uint64_t limit) {
    if (fetched.outcome == FetchOutcome::TooLarge) {
        return where + " sent more than " + std::to_string(limit) +
               " bytes, more than it may hold: endless data, the transfer was cut";
    }
    if (fetched.outcome == FetchOutcome::Missing) return "the catalogue has no " + where;
    return "cannot fetch " + where + ": " + fetched.reason;
}

std::string SignatureCount(uint32_t good, const Role& role) {
    return std::to_string(good) + " good signature" + (good == 1 ? "" : "s") + " of the " +
           std::to_string(role.threshold) + " needed";
}

}  // namespace

std::optional<RootMetadata> ReadTrustedRoot(std::string_view text, const std::string& place, std::string& error) {
    std::string reason;
    const auto envelope = ParseEnvelope(text, reason);
    auto root =
        envelope && envelope->payloadType == ROOT_PAYLOAD_TYPE ? ParseRoot(envelope->payload, reason) : std::nullopt;
    if (envelope && envelope->payloadType != ROOT_PAYLOAD_TYPE) reason = "it is not root metadata";
    if (root && GoodSignatures(*envelope, *root, root->root) < root->root.threshold) {
        reason = "it is not signed by its own root keys";
        root.reset();
    }
    if (!root) error = "the installed catalogue root " + place + " cannot be used: " + reason;
    return root;
}

Refresh RefreshCatalogue(CatalogueSource& source, const RootMetadata& installedRoot, const CatalogueState& state,
                         int64_t now) {
    Refresh refresh;
    refresh.state = state;
    RootMetadata root = installedRoot;
    bool catalogueKeysChanged = false;
    for (uint64_t step = 0; step < ROOT_ROTATION_LIMIT; ++step) {
        const std::string name = std::to_string(root.version + 1) + ".root.json";
        const std::string where = source.Where(name);
        const Fetched fetched = source.Fetch(name, ROOT_FILE_LIMIT, {});
        if (fetched.outcome == FetchOutcome::Missing) break;
        if (fetched.outcome != FetchOutcome::Fetched) {
            refresh.refusal = FetchRefusal(fetched, where, ROOT_FILE_LIMIT);
            return refresh;
        }
        std::string reason;
        const auto envelope = ParseEnvelope(fetched.bytes, reason);
        if (!envelope || envelope->payloadType != ROOT_PAYLOAD_TYPE) {
            refresh.refusal = where + " is not root metadata" + (envelope ? "" : ": " + reason);
            return refresh;
        }
        const uint32_t byOld = GoodSignatures(*envelope, root, root.root);
        if (byOld < root.root.threshold) {
            refresh.refusal = where + " is not signed by the keys this computer trusts for the catalogue's root (" +
                              SignatureCount(byOld, root.root) +
                              "): someone may be trying to put keys of their own in charge, or holds fewer of the "
                              "maker's keys than it takes";
            return refresh;
        }
        auto next = ParseRoot(envelope->payload, reason);
        if (!next) {
            refresh.refusal = where + " is not root metadata: " + reason;
            return refresh;
        }
        const uint32_t byNew = GoodSignatures(*envelope, *next, next->root);
        if (byNew < next->root.threshold) {
            refresh.refusal = where + " is not signed by its own new root keys (" + SignatureCount(byNew, next->root) +
                              "): the root was rotated the wrong way, and is not taken";
            return refresh;
        }
        if (next->version != root.version + 1) {
            refresh.refusal = where + " says it is version " + std::to_string(next->version) +
                              ": a root must come one version after the other";
            return refresh;
        }
        catalogueKeysChanged = catalogueKeysChanged || !(next->catalogue == root.catalogue);
        root = std::move(*next);
    }
    const std::string rootWhere = source.Where(std::to_string(root.version) + ".root.json");
    if (root.version < state.rootVersion) {
        refresh.refusal = "the catalogue from " + source.Where("") + " offers root version " +
                          std::to_string(root.version) + ", older than the one this computer already has (version " +
                          std::to_string(state.rootVersion) + "): someone may be holding back a change of keys";
        return refresh;
    }
    if (root.expires <= now) {
        refresh.refusal = "the catalogue's root " + Expired(rootWhere, root.expires);
        return refresh;
    }

    const std::string where = source.Where("catalogue.json");
    const Fetched fetched = source.Fetch("catalogue.json", CATALOGUE_FILE_LIMIT, {});
    if (fetched.outcome != FetchOutcome::Fetched) {
        refresh.refusal = FetchRefusal(fetched, where, CATALOGUE_FILE_LIMIT);
        return refresh;
    }
    std::string reason;
    const auto envelope = ParseEnvelope(fetched.bytes, reason);
    if (!envelope || envelope->payloadType != CATALOGUE_PAYLOAD_TYPE) {
        refresh.refusal = where + " is not a catalogue" + (envelope ? "" : ": " + reason);
        return refresh;
    }
    const uint32_t good = GoodSignatures(*envelope, root, root.catalogue);
    if (good < root.catalogue.threshold) {
        refresh.refusal = where + " is not signed by enough of the maker's catalogue keys (" +
                          SignatureCount(good, root.catalogue) +
                          "): it may be forged or changed, or signed with fewer keys than it takes";
        return refresh;
    }
    auto catalogue = ParseCatalogue(envelope->payload, reason);
    if (!catalogue) {
        refresh.refusal = where + " cannot be used: " + reason;
        return refresh;
    }
    // New catalogue keys start a new count, as a rotation after a compromise must be able to.
    const uint64_t floor = catalogueKeysChanged ? 0 : state.catalogueVersion;
    if (catalogue->version < floor) {
        refresh.refusal = "the catalogue from " + where + " is older (version " + std::to_string(catalogue->version) +
                          ") than the one this computer already has (version " + std::to_string(floor) +
                          "): someone may be holding back updates";
        return refresh;
    }
    if (catalogue->expires <= now) {
        refresh.refusal = "the catalogue " + Expired(where, catalogue->expires);
        return refresh;
    }
    refresh.state.rootVersion = root.version;
    refresh.state.catalogueVersion = catalogue->version;
    refresh.trusted = TrustedCatalogue{std::move(root), std::move(*catalogue)};
    return refresh;
}

bool MatchesListing(const std::string& bytes, const ListedFile& file, const std::string& where, std::string& refusal) {
    if (bytes.size() != file.length) {
        refusal = where + " is " + std::to_string(bytes.size()) + " bytes, but the catalogue lists " +
                  std::to_string(file.length) +
                  ": it is not the file released; a mirror may be serving another or a changed file";
        return false;
    }
    Sha256Digest digest{};
    if (!Sha256Of(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), digest)) {
        refusal = "the system's cryptography failed on " + where;
        return false;
    }
    if (HexText(digest.data(), digest.size()) != file.sha256) {
        refusal = where +
                  " is not the file the catalogue lists (its SHA-256 differs): a mirror may be serving a "
                  "changed file, or one of another release";
        return false;
    }
    return true;
}

std::optional<std::string> FetchListedFile(CatalogueSource& source, const ListedFile& file,
                                           const FetchProgress& progress, std::string& refusal) {
    const std::string where = source.Where(file.path);
    Fetched fetched = source.Fetch(file.path, file.length, progress);
    if (fetched.outcome == FetchOutcome::TooLarge) {
        refusal = where + " is larger than the " + std::to_string(file.length) +
                  " bytes the catalogue lists for it: it is not the file released, or the server sends endless data; "
                  "the download was cut there";
        return std::nullopt;
    }
    if (fetched.outcome != FetchOutcome::Fetched) {
        refusal = FetchRefusal(fetched, where, file.length);
        return std::nullopt;
    }
    if (!MatchesListing(fetched.bytes, file, where, refusal)) return std::nullopt;
    return std::move(fetched.bytes);
}

}  // namespace tolvane::catalogue

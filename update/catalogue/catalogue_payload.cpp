#include "update/catalogue/catalogue_payload.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "update/catalogue/text_codes.h"
#include "update/catalogue/utc_time.h"

namespace tolvane::catalogue {

using nlohmann::json;

namespace {

// Text from a catalogue for a message: printable ASCII as it is, anything else as \xNN.
std::string Shown(std::string_view text, size_t limit) {
    std::string shown;
    for (char c : text.substr(0, limit)) {
        if (c >= 0x20 && c < 0x7F) {
            shown += c;
        } else {
            static constexpr char kHex[] = "0123456789abcdef";
            shown += "\\x";
            shown += kHex[(static_cast<unsigned char>(c) >> 4) & 0xF];
            shown += kHex[static_cast<unsigned char>(c) & 0xF];
        }
    }
    return shown;
}

bool IsPathCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == '+';
}

std::optional<ListedFile> ParseListedFile(const json& release, const char* name, uint64_t limit, std::string& error) {
    const auto entry = release.find(name);
    if (entry == release.end() || !entry->is_object()) {
        error = std::string("it lists no ") + name;
        return std::nullopt;
    }
    ListedFile file;
    file.path = entry->value("path", "");
    if (!IsSafeListedPath(file.path)) {
        error = std::string("its ") + name + " path \"" + Shown(file.path, CATALOGUE_PATH_LIMIT) +
                "\" leaves the catalogue's folder or is not a plain relative path";
        return std::nullopt;
    }
    const auto length = entry->find("length");
    if (length == entry->end() || !length->is_number_unsigned() || length->get<uint64_t>() > limit) {
        error = std::string("its ") + name + " length is not a whole number up to " + std::to_string(limit);
        return std::nullopt;
    }
    file.length = length->get<uint64_t>();
    file.sha256 = entry->value("sha256", "");
    const auto digest = ParseHex(file.sha256);
    if (!digest || digest->size() != 32) {
        error = std::string("its ") + name + " sha256 is not 64 lowercase hex digits";
        return std::nullopt;
    }
    return file;
}

std::optional<Release> ParseRelease(const json& entry, std::string& error) {
    if (!entry.is_object()) {
        error = "it is not an object";
        return std::nullopt;
    }
    Release release;
    release.version = entry.value("version", "");
    const auto parsed = ParseFirmwareVersion(release.version);
    if (!parsed) {
        error = "its version is not numbers separated by dots";
        return std::nullopt;
    }
    release.parsedVersion = *parsed;
    release.channel = entry.value("channel", std::string(DEFAULT_CHANNEL));
    if (!IsChannelName(release.channel)) {
        error = "its channel is not 1 to 32 lowercase letters, digits and '-'";
        return std::nullopt;
    }
    release.date = entry.value("date", "");
    if (!IsCalendarDate(release.date)) {
        error = "its date is not a date like 2027-01-04";
        return std::nullopt;
    }
    const auto variants = entry.find("variants");
    if (variants == entry.end() || !variants->is_array() || variants->empty() || variants->size() > 256) {
        error = "it lists no variants";
        return std::nullopt;
    }
    for (const json& variant : *variants) {
        if (!variant.is_number_unsigned() || variant.get<uint64_t>() > 255) {
            error = "a variant is not a number from 0 to 255";
            return std::nullopt;
        }
        release.variants.push_back(static_cast<uint8_t>(variant.get<uint64_t>()));
    }
    auto package = ParseListedFile(entry, "package", CATALOGUE_PACKAGE_LIMIT, error);
    if (!package) return std::nullopt;
    auto signature = ParseListedFile(entry, "signature", CATALOGUE_SIGNATURE_LIMIT, error);
    if (!signature) return std::nullopt;
    release.package = std::move(*package);
    release.signature = std::move(*signature);
    return release;
}

json FormatListedFile(const ListedFile& file) {
    return {{"path", file.path}, {"length", file.length}, {"sha256", file.sha256}};
}

}  // namespace

bool Release::Holds(uint8_t variant) const {
    return std::any_of(variants.begin(), variants.end(), [&](uint8_t v) { return v == variant || v == 0xFF; });
}

bool IsSafeListedPath(std::string_view path) {
    if (path.empty() || path.size() > CATALOGUE_PATH_LIMIT) return false;
    size_t start = 0;
    while (start <= path.size()) {
        const size_t end = std::min(path.find('/', start), path.size());
        const std::string_view part = path.substr(start, end - start);
        if (part.empty() || part[0] == '.') return false;  // "", ".", ".." and hidden names
        if (!std::all_of(part.begin(), part.end(), IsPathCharacter)) return false;
        start = end + 1;
    }
    return true;
}

bool IsChannelName(std::string_view name) {
    return !name.empty() && name.size() <= 32 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

std::optional<CataloguePayload> ParseCatalogue(std::string_view payload, std::string& error) {
    const json document = json::parse(payload, nullptr, false);
    if (document.is_discarded() || !document.is_object() || document.value("_type", "") != "catalogue") {
        error = "its payload is not a catalogue";
        return std::nullopt;
    }
    CataloguePayload catalogue;
    const auto version = document.find("version");
    if (version == document.end() || !version->is_number_unsigned() || version->get<uint64_t>() < 1) {
        error = "its version is not a whole number from 1";
        return std::nullopt;
    }
    catalogue.version = version->get<uint64_t>();
    const auto expires = document.find("expires");
    const auto expiry =
        expires != document.end() && expires->is_string() ? ParseUtcTime(expires->get<std::string>()) : std::nullopt;
    if (!expiry) {
        error = "its expiry is not a time like 2027-02-01T00:00:00Z";
        return std::nullopt;
    }
    catalogue.expires = *expiry;
    const auto releases = document.find("releases");
    if (releases == document.end() || !releases->is_array() || releases->size() > RELEASE_LIMIT) {
        error = "it needs a list of at most " + std::to_string(RELEASE_LIMIT) + " releases";
        return std::nullopt;
    }
    for (size_t i = 0; i < releases->size(); ++i) {
        std::string reason;
        auto release = ParseRelease((*releases)[i], reason);
        if (!release) {
            const std::string name = (*releases)[i].is_object() ? (*releases)[i].value("version", "") : "";
            error =
                "release " + std::to_string(i + 1) + (name.empty() ? "" : " (" + Shown(name, 64) + ")") + ": " + reason;
            return std::nullopt;
        }
        catalogue.releases.push_back(std::move(*release));
    }
    return catalogue;
}

std::string FormatCatalogue(const CataloguePayload& catalogue) {
    json releases = json::array();
    for (const Release& release : catalogue.releases) {
        releases.push_back({{"version", release.version},
                            {"channel", release.channel},
                            {"date", release.date},
                            {"variants", release.variants},
                            {"package", FormatListedFile(release.package)},
                            {"signature", FormatListedFile(release.signature)}});
    }
    const json document = {{"_type", "catalogue"},
                           {"version", catalogue.version},
                           {"expires", FormatUtcTime(catalogue.expires)},
                           {"releases", releases}};
    return document.dump(2) + "\n";
}

}  // namespace tolvane::catalogue

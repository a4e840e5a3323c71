#include "update/catalogue/catalogue_state.h"

#include <nlohmann/json.hpp>

#include "update/catalogue/firmware_version.h"

namespace tolvane::catalogue {

using nlohmann::json;

std::optional<CatalogueState> ParseState(std::string_view text, std::string& error) {
    const json document = json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        error = "it is not a JSON object";
        return std::nullopt;
    }
    CatalogueState state;
    for (const auto& [name, field] :
         {std::pair{"root-version", &state.rootVersion}, std::pair{"catalogue-version", &state.catalogueVersion}}) {
        const auto value = document.find(name);
        if (value == document.end()) continue;
        if (!value->is_number_unsigned()) {
            error = std::string(name) + " is not a whole number";
            return std::nullopt;
        }
        *field = value->get<uint64_t>();
    }
    const auto installed = document.find("installed");
    if (installed != document.end()) {
        if (!installed->is_object()) {
            error = "installed is not an object";
            return std::nullopt;
        }
        for (const auto& [variant, version] : installed->items()) {
            const bool numeric =
                !variant.empty() && variant.size() <= 3 && variant.find_first_not_of("0123456789") == std::string::npos;
            if (!numeric || std::stoi(variant) > 255 || !version.is_string() ||
                !ParseFirmwareVersion(version.get<std::string>())) {
                error = "installed holds something other than variant numbers and versions";
                return std::nullopt;
            }
            state.installed[static_cast<uint8_t>(std::stoi(variant))] = version.get<std::string>();
        }
    }
    return state;
}

std::string FormatState(const CatalogueState& state) {
    json installed = json::object();
    for (const auto& [variant, version] : state.installed) installed[std::to_string(variant)] = version;
    const json document = {
        {"root-version", state.rootVersion}, {"catalogue-version", state.catalogueVersion}, {"installed", installed}};
    return document.dump(2) + "\n";
}

void RecordInstalled(CatalogueState& state, uint8_t variant, const std::string& version) {
    const auto parsed = ParseFirmwareVersion(version);
    if (!parsed) return;
    const auto known = state.installed.find(variant);
    if (known != state.installed.end()) {
        const auto old = ParseFirmwareVersion(known->second);
        if (old && CompareFirmwareVersions(*old, *parsed) >= 0) return;
    }
    state.installed[variant] = version;
}

}  // namespace tolvane::catalogue

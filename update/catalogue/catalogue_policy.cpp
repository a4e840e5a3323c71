#include "update/catalogue/catalogue_policy.h"

#include <algorithm>

#include "update/catalogue/catalogue_payload.h"
#include "update/catalogue/firmware_version.h"

namespace tolvane::catalogue {

namespace {

std::string Trimmed(std::string_view text) {
    const size_t start = text.find_first_not_of(" \t\r");
    if (start == std::string_view::npos) return {};
    const size_t end = text.find_last_not_of(" \t\r");
    return std::string(text.substr(start, end - start + 1));
}

}  // namespace

CataloguePolicy ParseCataloguePolicy(std::string_view text, const std::string& place) {
    CataloguePolicy policy;
    policy.place = place;
    size_t lineNumber = 0;
    const auto warn = [&](const std::string& what) {
        if (policy.warning.empty()) policy.warning = place + ": line " + std::to_string(lineNumber) + " " + what;
    };
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string line = Trimmed(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++lineNumber;
        const size_t equals = line.find('=');
        if (line.empty() || line.front() == '#' || equals == std::string::npos) continue;
        const std::string key = Trimmed(std::string_view(line).substr(0, equals));
        const std::string value = Trimmed(std::string_view(line).substr(equals + 1));
        if (key == "catalogue") {
            policy.location = value;
        } else if (key == "channel") {
            policy.channel = value;
            if (!IsChannelName(value)) warn("names no channel; no release is taken from the catalogue");
        } else if (key == "minimum-version") {
            policy.minimumVersion = value;
            if (!ParseFirmwareVersion(value)) warn("is not a version; no release is taken from the catalogue");
        } else if (key == "require-catalogue") {
            policy.requireCatalogue = value != "no";
            if (value != "yes" && value != "no") warn("is not yes or no; a catalogue is required");
        }
    }
    return policy;
}

}  // namespace tolvane::catalogue

#include "cli/publish_policy.h"

#include <sstream>

namespace tolvane::cli {

namespace {

std::string Trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

std::optional<PublishOptions> ParsePublishPolicy(const std::string& text, std::string& error) {
    PublishOptions policy;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        const std::string trimmed = Trimmed(line);
        if (trimmed.empty() || trimmed.front() == '#') continue;
        const size_t equals = trimmed.find('=');
        const std::string key = equals == std::string::npos ? std::string() : Trimmed(trimmed.substr(0, equals));
        const std::string value = equals == std::string::npos ? std::string() : Trimmed(trimmed.substr(equals + 1));
        std::string* field = key == "publish"               ? &policy.address
                             : key == "publish-ca"          ? &policy.caFile
                             : key == "publish-credentials" ? &policy.credentialsFile
                             : key == "publish-outbox"      ? &policy.outbox
                             : key == "station"             ? &policy.station
                                                            : nullptr;
        if (field == nullptr || value.empty()) {
            error = "line " + std::to_string(number) +
                    " is not \"publish = URL\", \"publish-ca = FILE\", \"publish-credentials = FILE\", "
                    "\"publish-outbox = FILE\" or \"station = NAME\"";
            return std::nullopt;
        }
        *field = value;
    }
    return policy;
}

PublishOptions WithPolicy(const PublishOptions& given, const PublishOptions& policy) {
    PublishOptions merged = given;
    const auto take = [](std::string& mine, const std::string& theirs) {
        if (mine.empty()) mine = theirs;
    };
    take(merged.address, policy.address);
    take(merged.caFile, policy.caFile);
    take(merged.credentialsFile, policy.credentialsFile);
    take(merged.outbox, policy.outbox);
    take(merged.station, policy.station);
    return merged;
}

}  // namespace tolvane::cli

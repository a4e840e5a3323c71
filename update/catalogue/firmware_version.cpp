#include "update/catalogue/firmware_version.h"

namespace tolvane::catalogue {

std::optional<FirmwareVersion> ParseFirmwareVersion(std::string_view text) {
    if (text.empty() || text.size() > FIRMWARE_VERSION_LIMIT) return std::nullopt;
    FirmwareVersion version;
    size_t digits = 0;
    uint32_t number = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '.') {
            if (digits == 0 || version.size() == 8) return std::nullopt;
            version.push_back(number);
            digits = 0;
            number = 0;
            continue;
        }
        if (text[i] < '0' || text[i] > '9' || ++digits > 9) return std::nullopt;
        number = number * 10 + static_cast<uint32_t>(text[i] - '0');
    }
    return version;
}

int CompareFirmwareVersions(const FirmwareVersion& a, const FirmwareVersion& b) {
    for (size_t i = 0; i < a.size() || i < b.size(); ++i) {
        const uint32_t left = i < a.size() ? a[i] : 0;
        const uint32_t right = i < b.size() ? b[i] : 0;
        if (left != right) return left < right ? -1 : 1;
    }
    return 0;
}

}  // namespace tolvane::catalogue

// A release's firmware version in the catalogue: numbers separated by dots ("2.4.1"), compared
// number by number, so 2.10 is newer than 2.9. A missing number counts as 0 (2.4 = 2.4.0).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tolvane::catalogue {

inline constexpr size_t FIRMWARE_VERSION_LIMIT = 64;  // characters, as in the signature file

using FirmwareVersion = std::vector<uint32_t>;

// Nothing unless `text` is 1 to 8 numbers of at most 9 digits each, separated by single dots.
std::optional<FirmwareVersion> ParseFirmwareVersion(std::string_view text);

// <0, 0 or >0 as a is older than, the same as or newer than b.
int CompareFirmwareVersions(const FirmwareVersion& a, const FirmwareVersion& b);

}  // namespace tolvane::catalogue

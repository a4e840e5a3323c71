// What this computer remembers of catalogues, so a mirror cannot take it back in time: the
// highest root and catalogue versions it has accepted, and per device variant the newest
// release it has installed from a catalogue. Kept per user, or per machine for a station
// (--state DIR), in state.json:
//
//   {"root-version": 2, "catalogue-version": 14, "installed": {"1": "2.4.1"}}
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::catalogue {

inline constexpr size_t STATE_FILE_LIMIT = 64 * 1024;
inline constexpr const char* STATE_FILE_NAME = "state.json";

struct CatalogueState {
    uint64_t rootVersion = 0;
    uint64_t catalogueVersion = 0;
    std::map<uint8_t, std::string> installed;  // variant -> firmware version
};

std::optional<CatalogueState> ParseState(std::string_view text, std::string& error);
std::string FormatState(const CatalogueState& state);

// Records `version` as installed for `variant` unless a newer one is recorded already.
void RecordInstalled(CatalogueState& state, uint8_t variant, const std::string& version);

}  // namespace tolvane::catalogue

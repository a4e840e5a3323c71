// Times in the catalogue's metadata: "YYYY-MM-DDTHH:MM:SSZ", always UTC, as seconds since
// 1970-01-01. One spelling per time, so an expiry reads the same on every machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::catalogue {

std::optional<int64_t> ParseUtcTime(std::string_view text);
std::string FormatUtcTime(int64_t seconds);

// A release's date: "YYYY-MM-DD".
bool IsCalendarDate(std::string_view text);

}  // namespace tolvane::catalogue

// Sizes and counts as people type them on a command line: "4096", "0x1000", "200K", "2M".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvane::tools {

// A number in decimal, hex (0x...) or octal (0...), optionally followed by K (KiB) or M
// (MiB). Nothing for an empty text, anything after the number, or a value past 64 bits.
std::optional<uint64_t> ParseSize(std::string_view text);

}  // namespace tolvane::tools

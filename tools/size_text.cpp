/*
 * Parses a number with strtoull and applies an optional binary suffix by shifting, refusing
 * whatever would not fit.
 */
#include "tools/size_text.h"

#include <cerrno>
#include <cstdlib>
#include <string>

namespace tolvane::tools {

std::optional<uint64_t> ParseSize(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const std::string copy(text);  // strtoull needs a terminated string
    char* end = nullptr;
    errno = 0;
    const uint64_t value = std::strtoull(copy.c_str(), &end, 0);
    if (errno != 0 || end == copy.c_str() || copy[0] == '-') return std::nullopt;
    unsigned shift = 0;
    if (*end == 'K' || *end == 'k') {
        shift = 10;
        ++end;
    } else if (*end == 'M' || *end == 'm') {
        shift = 20;
        ++end;
    }
    // Checked before shifting, which would silently lose high bits. "2M" gives 2 << 20 = 2097152.
    if (*end != '\0' || value > (UINT64_MAX >> shift)) return std::nullopt;
    return value << shift;
}

}  // namespace tolvane::tools

// Narrow text is UTF-8.
#include <vector>

#include "discovery/win32/wide_text.h"

namespace tolvane {

namespace {
void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}
}  // namespace

std::optional<std::string> WideUnitsToNarrow(const uint8_t* units, size_t unitCount) {
    std::string out;
    out.reserve(unitCount);
    for (size_t i = 0; i < unitCount; ++i) {
        const uint32_t unit = uint32_t{units[2 * i]} | (uint32_t{units[2 * i + 1]} << 8);
        if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < unitCount) {
            const uint32_t low = uint32_t{units[2 * i + 2]} | (uint32_t{units[2 * i + 3]} << 8);
            if (low >= 0xDC00 && low < 0xE000) {
                AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        // An unpaired surrogate has no narrow form; it becomes the default character.
        AppendUtf8(out, (unit >= 0xD800 && unit < 0xE000) ? '?' : unit);
    }
    return out;
}

std::optional<std::string> WideToAnsi(const uint8_t* bytes, size_t byteCount) {
    const size_t maxUnits = (byteCount + 1) / 2;
    std::vector<uint8_t> copy(2 * maxUnits + 2, 0);  // always ends in a NUL unit
    if (byteCount > 0) std::copy(bytes, bytes + byteCount, copy.begin());
    size_t units = 0;
    while (units < maxUnits && (copy[2 * units] != 0 || copy[2 * units + 1] != 0)) ++units;
    return WideUnitsToNarrow(copy.data(), units);
}

std::string TruncateNarrow(const std::string& text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    size_t cut = maxBytes;
    // Step back over continuation bytes so a character is kept whole or not at all.
    while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

}  // namespace tolvane

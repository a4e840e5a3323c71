// Narrow text is the ANSI code page, converted by the system without best-fit mappings, so a
// character the code page lacks becomes the default character instead of a look-alike.
#include <windows.h>

#include <limits>
#include <vector>

#include "discovery/win32/wide_text.h"

namespace tolvane {

std::optional<std::string> WideUnitsToNarrow(const uint8_t* units, size_t unitCount) {
    if (unitCount == 0) return std::string();
    if (unitCount > static_cast<size_t>(std::numeric_limits<int>::max() / 4)) return std::nullopt;
    // The bytes are little-endian UTF-16 whatever their alignment: copy them into wchar_t units.
    std::vector<wchar_t> wide(unitCount);
    for (size_t i = 0; i < unitCount; ++i) wide[i] = static_cast<wchar_t>(units[2 * i] | (units[2 * i + 1] << 8));
    const int wideCount = static_cast<int>(unitCount);
    const int needed =
        WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), wideCount, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return std::nullopt;
    std::string out(static_cast<size_t>(needed), '\0');
    const int written =
        WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), wideCount, out.data(), needed, nullptr, nullptr);
    if (written <= 0) return std::nullopt;
    out.resize(static_cast<size_t>(written));
    return out;
}

std::optional<std::string> WideToAnsi(const uint8_t* bytes, size_t byteCount) {
    // Up to the first NUL unit; an odd last byte is a unit whose high byte is missing (zero).
    const size_t maxUnits = (byteCount + 1) / 2;
    size_t units = 0;
    auto unitAt = [&](size_t i) {
        const uint8_t low = bytes[2 * i];
        const uint8_t high = 2 * i + 1 < byteCount ? bytes[2 * i + 1] : 0;
        return static_cast<uint16_t>(low | (high << 8));
    };
    while (units < maxUnits && unitAt(units) != 0) ++units;
    std::vector<uint8_t> copy(2 * units);
    for (size_t i = 0; i < units; ++i) {
        const uint16_t unit = unitAt(i);
        copy[2 * i] = static_cast<uint8_t>(unit & 0xFF);
        copy[2 * i + 1] = static_cast<uint8_t>(unit >> 8);
    }
    return WideUnitsToNarrow(copy.data(), units);
}

std::string TruncateNarrow(const std::string& text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    // Walk whole characters: in a double-byte code page a lead byte and its trail stay together.
    size_t cut = 0;
    while (cut < maxBytes) {
        const size_t step = IsDBCSLeadByteEx(CP_ACP, static_cast<BYTE>(text[cut])) ? 2 : 1;
        if (cut + step > maxBytes) break;
        cut += step;
    }
    return text.substr(0, cut);
}

}  // namespace tolvane

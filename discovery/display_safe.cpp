#include "discovery/display_safe.h"

namespace tolvane {

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool IsC0OrDel(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

// A C1 code point in UTF-8 starts at `at`: 0xC2 then 0x80..0x9F.
bool IsC1At(const std::string& text, size_t at) {
    if (static_cast<unsigned char>(text[at]) != 0xC2 || at + 1 >= text.size()) return false;
    const auto next = static_cast<unsigned char>(text[at + 1]);
    return next >= 0x80 && next <= 0x9F;
}

}  // namespace

std::string DisplaySafe(const std::string& text) {
    if (IsDisplaySafe(text)) return text;
    std::string out;
    out.reserve(text.size() + 16);
    for (size_t at = 0; at < text.size(); ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (IsC0OrDel(byte)) {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        } else if (IsC1At(text, at)) {
            const auto code = static_cast<unsigned char>(text[at + 1]);
            out += "\\u00";
            out += kHex[code >> 4];
            out += kHex[code & 0x0F];
            ++at;
        } else {
            out += text[at];
        }
    }
    return out;
}

bool IsDisplaySafe(const std::string& text) {
    for (size_t at = 0; at < text.size(); ++at) {
        if (IsC0OrDel(static_cast<unsigned char>(text[at])) || IsC1At(text, at)) return false;
    }
    return true;
}

}  // namespace tolvane

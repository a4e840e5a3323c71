// The text forms the catalogue's metadata carry bytes in: lowercase hex (digests, key ids,
// public points) and standard base64 with padding (DSSE payloads and signatures). Decoders are
// strict: one spelling per value, so two different texts never verify as the same metadata.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::catalogue {

std::string HexText(const uint8_t* bytes, size_t length);
// Lowercase hex digits only, an even count.
std::optional<std::vector<uint8_t>> ParseHex(std::string_view text);

std::string Base64Text(const uint8_t* bytes, size_t length);
// Standard alphabet, '=' padding to a multiple of four, no whitespace, zero unused bits.
std::optional<std::vector<uint8_t>> ParseBase64(std::string_view text);

}  // namespace tolvane::catalogue

// UTF-16 text from the platform and from USB devices, turned into the program's narrow text:
// the ANSI code page on Windows, UTF-8 on Linux.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tolvane {

// Converts `unitCount` UTF-16LE code units (given as bytes) whole, embedded NULs included.
// Nothing on failure.
std::optional<std::string> WideUnitsToNarrow(const uint8_t* units, size_t unitCount);

// Converts UTF-16LE text of `byteCount` bytes up to its first NUL (a missing NUL is supplied).
std::optional<std::string> WideToAnsi(const uint8_t* bytes, size_t byteCount);

// Cuts narrow text to at most `maxBytes` bytes without splitting a character.
std::string TruncateNarrow(const std::string& text, size_t maxBytes);

}  // namespace tolvane

// How the answers SetupAPI leaves in byte buffers become text. The bytes come from the
// system and, through it, from drivers and devices: nothing here reads past `size`, and a
// text without its NUL ends where the answer ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tolvane {

// SP_DEVICE_INTERFACE_DETAIL_DATA_A on 64-bit Windows: cbSize, then the device path. Its fixed
// size (the value cbSize must carry) is 8 with the structure's padding.
inline constexpr uint32_t INTERFACE_DETAIL_FIXED_SIZE = 8;
inline constexpr uint32_t INTERFACE_DETAIL_PATH_OFFSET = 4;

// A device registry property read without asking its type: the text up to its first NUL
// within `size` bytes (so the first string of a REG_MULTI_SZ), or all `size` bytes when
// there is no NUL. Nothing for an empty answer.
std::optional<std::string> RegistryPropertyText(const uint8_t* bytes, size_t size);

// The device path of an interface detail answer of `size` bytes, up to its first NUL or the
// end of the answer; possibly empty. Nothing when the answer ends before the path begins.
std::optional<std::string> InterfaceDetailPath(const uint8_t* detail, size_t size);

}  // namespace tolvane

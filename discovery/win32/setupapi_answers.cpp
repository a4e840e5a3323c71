#include "discovery/win32/setupapi_answers.h"

#include <algorithm>

namespace tolvane {

namespace {

std::string TextUpToNul(const uint8_t* bytes, size_t size) {
    const uint8_t* end = std::find(bytes, bytes + size, uint8_t{0});
    return std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(end - bytes));
}

}  // namespace

std::optional<std::string> RegistryPropertyText(const uint8_t* bytes, size_t size) {
    if (bytes == nullptr || size == 0) return std::nullopt;
    return TextUpToNul(bytes, size);
}

std::optional<std::string> InterfaceDetailPath(const uint8_t* detail, size_t size) {
    if (detail == nullptr || size < INTERFACE_DETAIL_PATH_OFFSET) return std::nullopt;
    return TextUpToNul(detail + INTERFACE_DETAIL_PATH_OFFSET, size - INTERFACE_DETAIL_PATH_OFFSET);
}

}  // namespace tolvane

#include "update/update_result.h"

#include <array>

namespace tolvane {

namespace {
constexpr std::array<std::string_view, 12> kResultTexts = {
    "Upgrade Successful",    "Error Opening Port", "File System Error", "Communication Error",
    "Communication Timeout", "Invalid Response",   "Not Allowed",       "Operation Failed",
    "Programming Error",     "Verification Error", "Memory Error",      "Broken Update Package",
};
}  // namespace

std::string_view ResultText(int32_t code) {
    const auto index = static_cast<uint32_t>(code);
    return index < kResultTexts.size() ? kResultTexts[index] : std::string_view("Unknown Error");
}

std::string_view ResultCaption(int32_t code) { return code == UPDATE_SUCCESS ? "Info" : "Error"; }

}  // namespace tolvane

#include "serial/com_number.h"

#include <array>
#include <cctype>
#include <limits>
#include <map>
#include <mutex>

namespace tolvane {

namespace {

// Node names `prefix<index>` with index in [firstIndex, firstIndex + count) map to
// COM(firstNumber + index - firstIndex).
struct Family {
    std::string_view prefix;  // node name without the number
    int firstIndex;
    int count;
    int firstNumber;
};
constexpr std::array<Family, 5> kFamilies = {{
    {"ttyS", 0, 64, 1},
    {"ttyACM", 0, 64, 65},
    {"ttyUSB", 0, 64, 129},
    {"ttyACM", 64, 192, 1064},
    {"ttyUSB", 64, 448, 2064},
}};
constexpr std::string_view kDevDir = "/dev/";

std::mutex& BindingLock() {
    static std::mutex lock;
    return lock;
}
std::map<int, std::string>& Bindings() {
    static std::map<int, std::string> bindings;
    return bindings;
}

// Reads an unsigned decimal that makes up all of `text`, without leading zeros (so that
// "ttyS01" does not alias "ttyS1").
std::optional<int> ParseIndex(std::string_view text) {
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Removes a leading "COM" in any case from `text`; true when there was one.
bool StripComInAnyCase(std::string_view& text) {
    if (text.size() < 3) return false;
    for (size_t i = 0; i < 3; ++i) {
        if (std::toupper(static_cast<unsigned char>(text[i])) != "COM"[i]) return false;
    }
    text.remove_prefix(3);
    return true;
}

// The digits of a typed name: no leading zero, 1..COM_NUMBER_MAX.
std::optional<int> ReadTypedNumber(std::string_view digits) {
    const auto number = ParseIndex(digits);
    if (!number || *number < 1 || *number > COM_NUMBER_MAX) return std::nullopt;
    return number;
}

}  // namespace

std::optional<std::string> NodeForComNumber(int number) {
    {
        std::lock_guard<std::mutex> guard(BindingLock());
        auto it = Bindings().find(number);
        if (it != Bindings().end()) return it->second;
    }
    for (const Family& family : kFamilies) {
        if (number >= family.firstNumber && number < family.firstNumber + family.count) {
            return std::string(kDevDir) + std::string(family.prefix) +
                   std::to_string(family.firstIndex + number - family.firstNumber);
        }
    }
    return std::nullopt;
}

std::optional<int> ComNumberForNode(std::string_view node) {
    {
        std::lock_guard<std::mutex> guard(BindingLock());
        for (const auto& [number, path] : Bindings()) {
            if (path == node) return number;
        }
    }
    std::string_view name = node;
    if (name.substr(0, kDevDir.size()) == kDevDir) name.remove_prefix(kDevDir.size());
    for (const Family& family : kFamilies) {
        if (name.substr(0, family.prefix.size()) != family.prefix) continue;
        const auto index = ParseIndex(name.substr(family.prefix.size()));
        if (index && *index >= family.firstIndex && *index < family.firstIndex + family.count) {
            return family.firstNumber + *index - family.firstIndex;
        }
    }
    return std::nullopt;
}

bool BindComNumber(int number, const std::string& path) {
    if (number < 1 || number > COM_NUMBER_MAX) return false;
    std::lock_guard<std::mutex> guard(BindingLock());
    Bindings()[number] = path;
    return true;
}

std::optional<int> BindComNumberAuto(const std::string& path) {
    std::lock_guard<std::mutex> guard(BindingLock());
    for (const auto& [number, bound] : Bindings()) {
        if (bound == path) return number;
    }
    for (int number = COM_FIRST_AUTO_BINDING; number <= COM_LAST_AUTO_BINDING; ++number) {
        if (Bindings().count(number) == 0) {
            Bindings()[number] = path;
            return number;
        }
    }
    return std::nullopt;
}

void UnbindComNumber(int number) {
    std::lock_guard<std::mutex> guard(BindingLock());
    Bindings().erase(number);
}

bool StripComDevicePrefix(std::string_view& text) {
    if (!text.starts_with(COM_DEVICE_PREFIX)) return false;
    text.remove_prefix(COM_DEVICE_PREFIX.size());
    return true;
}

int32_t ReadAtoi(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > std::numeric_limits<int32_t>::max()) value = int64_t{std::numeric_limits<int32_t>::max()} + 1;
    }
    if (negative) value = -value;
    if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

std::optional<int> ReadComName(std::string_view text, ComNameRule rule) {
    switch (rule) {
    case ComNameRule::Typed: StripComInAnyCase(text); return ReadTypedNumber(text);
    case ComNameRule::TypedDevicePath:
        if (!StripComDevicePrefix(text) || !StripComInAnyCase(text)) return std::nullopt;
        return ReadTypedNumber(text);
    case ComNameRule::PortProperty: {
        if (!text.starts_with("COM")) return std::nullopt;
        const int32_t number = ReadAtoi(text.substr(3));
        if (number > COM_NUMBER_MAX) return std::nullopt;
        return number;
    }
    case ComNameRule::Notice: {
        StripComDevicePrefix(text);
        if (!StripComInAnyCase(text)) return std::nullopt;
        const int32_t number = ReadAtoi(text);
        if (number < 1) return std::nullopt;
        return number;
    }
    }
    return std::nullopt;
}

}  // namespace tolvane

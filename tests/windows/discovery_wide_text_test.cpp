// UTF-16 text from the system and from USB devices, as the program's ANSI text. The cases are
// written for code page 1252, the one Wine and western Windows installations use.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "discovery/win32/wide_text.h"

namespace tolvane {
namespace {

std::vector<uint8_t> Utf16(const std::u16string& text) {
    std::vector<uint8_t> bytes;
    for (char16_t unit : text) {
        bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<uint8_t>(unit >> 8));
    }
    return bytes;
}

TEST(WideTextOnWindows, CharactersTheCodePageLacksBecomeTheDefaultCharacter) {
    if (GetACP() != 1252) GTEST_SKIP() << "written for code page 1252, this system uses " << GetACP();
    // Without best-fit mappings a look-alike never stands in: "Ł" does not become "L", so a
    // device that calls itself "Quarnel Pty Łtd" is not the maker.
    const std::vector<uint8_t> maker = Utf16(u"Quarnel Pty \u0141td");
    EXPECT_EQ(WideUnitsToNarrow(maker.data(), maker.size() / 2), "Quarnel Pty ?td");
    const std::vector<uint8_t> mixed = Utf16(u"\u00e9\u20ac\u3042");
    EXPECT_EQ(WideUnitsToNarrow(mixed.data(), mixed.size() / 2), "\xE9\x80?");
}

TEST(WideTextOnWindows, WideToAnsiStopsAtTheFirstNulAndNeverReadsPastTheBytes) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        size_t byteCount;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"terminated", Utf16(std::u16string(u"USB#ROOT_HUB30\0", 15)), 30, "USB#ROOT_HUB30"},
        {"no NUL", Utf16(u"HUB"), 6, "HUB"},
        {"NUL inside", Utf16(std::u16string(u"AB\0CD", 5)), 10, "AB"},
        {"odd count: the last unit's high byte is missing", {0x41, 0x00, 0x42}, 3, "AB"},
        {"count shorter than the bytes", Utf16(u"ABCD"), 4, "AB"},
        {"empty", {}, 0, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(WideToAnsi(c.bytes.data(), c.byteCount), c.expected) << c.what;
}

}  // namespace
}  // namespace tolvane

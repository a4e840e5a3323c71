// The middle elision on a measure of its own: every character a fixed width, the ellipsis
// another, so what fits can be counted by hand.
#include "controls/middle_elision.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvane {
namespace {

constexpr int kChar = 7;
constexpr int kEllipsis = 10;

struct ElisionCase {
    const char* name;
    size_t length;
    int room;
    bool elided;
    size_t head;
    size_t tail;
};

class MiddleElisionCases : public testing::TestWithParam<ElisionCase> {};

TEST_P(MiddleElisionCases, KeepsTheMostThatFitsAroundTheEllipsis) {
    const ElisionCase& c = GetParam();
    int measured = 0;
    const MiddleElision elision =
        ElideInTheMiddle(c.length, static_cast<int>(c.length) * kChar, c.room, [&](size_t head, size_t tail) {
            ++measured;
            EXPECT_LT(head + tail, c.length) << "an elided form keeps fewer characters than the text";
            return static_cast<int>(head + tail) * kChar + kEllipsis;
        });
    EXPECT_EQ(elision.elided, c.elided);
    EXPECT_EQ(elision.head, c.head);
    EXPECT_EQ(elision.tail, c.tail);
    if (c.elided && c.head + c.tail > 0) {
        EXPECT_LE(static_cast<int>(c.head + c.tail) * kChar + kEllipsis, c.room) << "what is shown fits";
    }
    EXPECT_LE(measured, 12) << "found by halving, not one character at a time";
}

INSTANTIATE_TEST_SUITE_P(Widths, MiddleElisionCases,
                         testing::Values(ElisionCase{"Fits", 10, 70, false, 0, 0},
                                         ElisionCase{"NoRoom", 10, 0, false, 0, 0},
                                         ElisionCase{"Empty", 0, 5, false, 0, 0},
                                         // 69 pixels: 8 characters (56) and the ellipsis (10); the odd one at the head.
                                         ElisionCase{"OneTooWide", 10, 69, true, 4, 4},
                                         ElisionCase{"OddKept", 100, 73, true, 5, 4},
                                         ElisionCase{"LongPath", 4000, 301, true, 21, 20},
                                         ElisionCase{"OnlyTheEllipsis", 10, 12, true, 0, 0},
                                         ElisionCase{"NotEvenTheEllipsis", 10, 3, true, 0, 0}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
}  // namespace tolvane

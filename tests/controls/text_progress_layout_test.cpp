#include "controls/text_progress_layout.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace tolvane {
namespace {

// A client 305 x 24 at (10, 20): inner is 301 x 20 at (12, 22).
constexpr PixelRect kClient{10, 20, 315, 44};
constexpr PixelRect kInner{12, 22, 313, 42};

TEST(TextProgressLayout, InnerIsTheClientShrunkByTwoOnEverySide) {
    const TextProgressLayout layout = LayOutTextProgress(kClient, 0, 100, 0, 50, 15);
    EXPECT_EQ(layout.inner, kInner);
    EXPECT_EQ(layout.inner.Width(), 301);
    EXPECT_EQ(layout.inner.Height(), 20);
}

TEST(TextProgressLayout, BarFillsTheFractionOfInnerTruncated) {
    struct Case {
        int low, high, position;
        int barWidth;
    };
    const std::vector<Case> cases = {
        {0, 100, 0, 0},        // at low: empty
        {0, 100, 100, 301},    // at high: all of inner
        {0, 100, 50, 150},     // 150.5 truncated
        {0, 100, 1, 3},        // 3.01
        {0, 100, 99, 297},     // 297.99 truncated, not rounded
        {0, 3, 1, 100},        // 100.33
        {0, 3, 2, 200},        // 200.66
        {-50, 50, 0, 150},     // a range below zero
        {100, 200, 150, 150},  // a range not starting at zero
        {200, 100, 150, 150},  // high below low: the fraction is still (pos - low) / (high - low)
        {200, 100, 100, 301},
        {0, 100, -20, 0},  // outside the range: nothing past either end
        {0, 100, 250, 301},
        {INT_MIN, INT_MAX, INT_MAX, 301},  // differences beyond int
        {INT_MIN, INT_MAX, INT_MIN, 0},
        {0, 1, INT_MAX, 301},
        {7, 7, 7, 0},  // an empty range fills nothing
        {7, 7, 100, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.low << ".." << c.high << " at " << c.position);
        const TextProgressLayout layout = LayOutTextProgress(kClient, c.low, c.high, c.position, 40, 15);
        EXPECT_EQ(layout.bar.left, kInner.left);
        EXPECT_EQ(layout.bar.top, kInner.top);
        EXPECT_EQ(layout.bar.bottom, kInner.bottom);
        EXPECT_EQ(layout.bar.Width(), c.barWidth);
    }
}

TEST(TextProgressLayout, AtTheLimitsTheBarIsEmptyOrInner) {
    const TextProgressLayout empty = LayOutTextProgress(kClient, 0, 100, 0, 40, 15);
    EXPECT_EQ(empty.bar.right, empty.bar.left);
    EXPECT_DOUBLE_EQ(empty.fraction, 0.0);
    const TextProgressLayout full = LayOutTextProgress(kClient, 0, 100, 100, 40, 15);
    EXPECT_EQ(full.bar, kInner);
    EXPECT_DOUBLE_EQ(full.fraction, 1.0);
}

TEST(TextProgressLayout, TextStartsAtInnerLeftCentredVertically) {
    struct Case {
        int textHeight;
        int offsetBelowInnerTop;
    };
    const std::vector<Case> cases = {
        {15, 2},                             // (20 - 15) / 2 = 2.5, truncated
        {16, 2},  {20, 0}, {1, 9}, {21, 0},  // -0.5 truncates toward zero
        {23, -1},                            // taller than inner: rises above it
        {26, -3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.textHeight);
        const TextProgressLayout layout = LayOutTextProgress(kClient, 0, 100, 30, 77, c.textHeight);
        EXPECT_EQ(layout.text.left, kInner.left);
        EXPECT_EQ(layout.text.top, kInner.top + c.offsetBelowInnerTop);
        EXPECT_EQ(layout.text.Width(), 77);
        EXPECT_EQ(layout.text.Height(), c.textHeight);
    }
}

TEST(TextProgressLayout, ClientTooSmallForAnInsideHasAnEmptyBar) {
    for (const PixelRect client : {PixelRect{0, 0, 4, 4}, PixelRect{0, 0, 3, 3}, PixelRect{0, 0, 0, 0}}) {
        SCOPED_TRACE(client.right);
        for (int position : {0, 50, 100}) {
            const TextProgressLayout layout = LayOutTextProgress(client, 0, 100, position, 10, 10);
            EXPECT_EQ(layout.bar.left, 2);
            EXPECT_EQ(layout.bar.right, 2);
        }
    }
}

}  // namespace
}  // namespace tolvane

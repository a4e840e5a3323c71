// The text progress bar's painting with GDI, into an off-screen 32-bit image: the fill follows
// the position, the text is dark over the unfilled area and light over the filled part, and a
// text wider than the bar runs on over the frame in its first, unclipped pass.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "controls/win32/text_progress_ctrl.h"

namespace tolvane {
namespace {

constexpr int kWidth = 305;  // inner: 301 pixels
constexpr int kHeight = 30;  // inner: 26 pixels
constexpr int kInnerLeft = 2;
constexpr int kInnerRight = kWidth - 2;

struct Pixel {
    int r, g, b;
    int Sum() const { return r + g + b; }
    bool Is(const Rgb& rgb) const { return r == rgb.red && g == rgb.green && b == rgb.blue; }
};

// A top-down 32-bit image with a bold sans font, as the dialog has.
class Canvas {
public:
    Canvas() {
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = kWidth;
        info.bmiHeader.biHeight = -kHeight;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        m_dc = CreateCompatibleDC(nullptr);
        m_bitmap = CreateDIBSection(m_dc, &info, DIB_RGB_COLORS, reinterpret_cast<void**>(&m_bits), nullptr, 0);
        m_old = SelectObject(m_dc, m_bitmap);
        m_font = CreateFontA(-16, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, ANSI_CHARSET, OUT_DEFAULT_PRECIS,
                             CLIP_DEFAULT_PRECIS, NONANTIALIASED_QUALITY, DEFAULT_PITCH | FF_SWISS, "Arial");
        for (int i = 0; i < kWidth * kHeight; ++i) m_bits[i] = 0x00FF00FF;  // magenta: not painted
    }
    ~Canvas() {
        SelectObject(m_dc, m_old);
        DeleteObject(m_bitmap);
        DeleteObject(m_font);
        DeleteDC(m_dc);
    }
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    bool Ready() const { return m_bits != nullptr && m_font != nullptr; }

    bool Paint(int low, int high, int position, const std::string& text) {
        const RECT client{0, 0, kWidth, kHeight};
        return PaintTextProgress(m_dc, client, low, high, position, text, m_font, TextProgressColours{});
    }

    Pixel At(int x, int y) const {
        const uint32_t value = m_bits[y * kWidth + x];
        return {static_cast<int>((value >> 16) & 0xFF), static_cast<int>((value >> 8) & 0xFF),
                static_cast<int>(value & 0xFF)};
    }

    // Whether any pixel of columns [left, right) and rows [top, bottom) satisfies `test`.
    bool Any(int left, int right, int top, int bottom, const std::function<bool(Pixel)>& test) const {
        for (int y = top; y < bottom; ++y) {
            for (int x = left; x < right; ++x) {
                if (test(At(x, y))) return true;
            }
        }
        return false;
    }

private:
    HDC m_dc = nullptr;
    HBITMAP m_bitmap = nullptr;
    HGDIOBJ m_old = nullptr;
    HFONT m_font = nullptr;
    uint32_t* m_bits = nullptr;
};

bool Dark(Pixel p) { return p.Sum() < 200; }
bool White(Pixel p) { return p.r == 255 && p.g == 255 && p.b == 255; }

struct FillCase {
    int low, high, position;
    int barRight;  // first column after the filled part
};

void PrintTo(const FillCase& c, std::ostream* out) {
    *out << "position " << c.position << " of " << c.low << ".." << c.high;
}

class FillFollowsPosition : public ::testing::TestWithParam<FillCase> {};

TEST_P(FillFollowsPosition, WithoutText) {
    const FillCase c = GetParam();
    Canvas canvas;
    ASSERT_TRUE(canvas.Ready());
    ASSERT_TRUE(canvas.Paint(c.low, c.high, c.position, ""));
    const int row = kHeight / 2;
    for (int x = kInnerLeft; x < kInnerRight; ++x) {
        const Pixel p = canvas.At(x, row);
        const bool filled = x < c.barRight;
        ASSERT_TRUE(p.Is(filled ? PROGRESS_BAR_COLOUR : PROGRESS_BACKGROUND_COLOUR))
            << "column " << x << " is (" << p.r << "," << p.g << "," << p.b << ")";
    }
    // The frame covers the rest: nothing left unpainted anywhere.
    EXPECT_FALSE(canvas.Any(0, kWidth, 0, kHeight, [](Pixel p) { return p.r == 255 && p.g == 0 && p.b == 255; }));
}

INSTANTIATE_TEST_SUITE_P(Positions, FillFollowsPosition,
                         ::testing::Values(FillCase{0, 100, 0, kInnerLeft},             // nothing filled
                                           FillCase{0, 100, 50, kInnerLeft + 150},      // 301 * 0.5, truncated
                                           FillCase{0, 100, 100, kInnerRight},          // all of inner
                                           FillCase{20, 30, 25, kInnerLeft + 150}),     // fraction of its own range
                         [](const auto& testInfo) {
                             const FillCase& c = testInfo.param;
                             return "Position" + std::to_string(c.position) + "Of" + std::to_string(c.low) + "To" +
                                    std::to_string(c.high);
                         });

TEST(TextProgressPaint, TextIsDarkOverTheBackgroundAndLightOverTheBar) {
    Canvas canvas;
    ASSERT_TRUE(canvas.Ready());
    ASSERT_TRUE(canvas.Paint(0, 100, 50, "MMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMM"));
    const int seam = kInnerLeft + 150;
    EXPECT_TRUE(canvas.Any(kInnerLeft, seam, 2, kHeight - 2, White)) << "no light text over the bar";
    EXPECT_FALSE(canvas.Any(kInnerLeft, seam, 2, kHeight - 2, Dark)) << "dark text over the bar";
    EXPECT_TRUE(canvas.Any(seam, kInnerRight, 2, kHeight - 2, Dark)) << "no dark text over the background";
    EXPECT_FALSE(canvas.Any(seam, kInnerRight, 2, kHeight - 2, White)) << "light text over the background";
}

TEST(TextProgressPaint, FirstPassRunsOnOverTheFrameSecondStaysInTheBar) {
    // Wider than the bar, and a full bar: the unclipped dark pass writes over the right-hand
    // frame; the light pass is clipped to the bar, so whatever the text changes in the frame's
    // columns is dark.
    const std::string text = "WWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWW";
    Canvas frameOnly;
    Canvas withText;
    ASSERT_TRUE(frameOnly.Ready() && withText.Ready());
    ASSERT_TRUE(frameOnly.Paint(0, 100, 100, ""));
    ASSERT_TRUE(withText.Paint(0, 100, 100, text));
    int changed = 0;
    int changedLight = 0;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = kInnerRight; x < kWidth; ++x) {
            const Pixel a = frameOnly.At(x, y);
            const Pixel b = withText.At(x, y);
            if (a.r == b.r && a.g == b.g && a.b == b.b) continue;
            ++changed;
            if (!Dark(b)) ++changedLight;
        }
    }
    EXPECT_GT(changed, 0) << "the first pass stopped at the bar";
    EXPECT_EQ(changedLight, 0) << "the second pass left the bar";
    EXPECT_TRUE(withText.Any(kInnerLeft, kInnerRight, 2, kHeight - 2, White));
}

TEST(TextProgressPaint, NothingToPaintOnAnEmptyClient) {
    Canvas canvas;
    ASSERT_TRUE(canvas.Ready());
    HDC screen = CreateCompatibleDC(nullptr);
    EXPECT_FALSE(PaintTextProgress(screen, RECT{0, 0, 0, 20}, 0, 100, 50, "x", nullptr, TextProgressColours{}));
    DeleteDC(screen);
}

}  // namespace
}  // namespace tolvane

// The text progress bar's painting with GDI, into an off-screen 32-bit image: the fill follows
// the position, the text is dark over the unfilled area and light over the filled part, and a
// text wider than the bar is elided in the middle, its whole form the tooltip.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "controls/win32/text_progress_ctrl.h"

#include <commctrl.h>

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

    // What the bar would show of `text` in `room` pixels with the canvas's font, and a text's width.
    std::string Shown(const std::string& text, int room) {
        HGDIOBJ old = SelectObject(m_dc, m_font);
        std::string shown = ShownProgressText(m_dc, text, room);
        SelectObject(m_dc, old);
        return shown;
    }
    int Width(const std::string& text) {
        HGDIOBJ old = SelectObject(m_dc, m_font);
        SIZE extent{0, 0};
        GetTextExtentPoint32A(m_dc, text.data(), static_cast<int>(text.size()), &extent);
        SelectObject(m_dc, old);
        return extent.cx;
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
                         ::testing::Values(FillCase{0, 100, 0, kInnerLeft},          // nothing filled
                                           FillCase{0, 100, 50, kInnerLeft + 150},   // 301 * 0.5, truncated
                                           FillCase{0, 100, 100, kInnerRight},       // all of inner
                                           FillCase{20, 30, 25, kInnerLeft + 150}),  // fraction of its own range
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

TEST(TextProgressPaint, ALongPathIsElidedInTheMiddleAndNothingRunsOverTheFrame) {
    // Wider than the bar, and a full bar: the path's start and its file name stay, the middle
    // gives way to "...", and neither pass writes over the right-hand frame any more.
    const std::string path =
        "C:\\Users\\ana\\firmware\\releases\\2027\\quarnel-debug-probe\\variant-two\\"
        "nightly\\probe-v2.4.1.bin";
    Canvas frameOnly;
    Canvas withText;
    ASSERT_TRUE(frameOnly.Ready() && withText.Ready());
    ASSERT_TRUE(frameOnly.Paint(0, 100, 100, ""));
    ASSERT_TRUE(withText.Paint(0, 100, 100, path));
    int changed = 0;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = kInnerRight; x < kWidth; ++x) {
            const Pixel a = frameOnly.At(x, y);
            const Pixel b = withText.At(x, y);
            if (a.r != b.r || a.g != b.g || a.b != b.b) ++changed;
        }
    }
    EXPECT_EQ(changed, 0) << "the text ran on over the frame";
    EXPECT_TRUE(withText.Any(kInnerLeft, kInnerRight, 2, kHeight - 2, White));

    const std::string shown = withText.Shown(path, kInnerRight - kInnerLeft);
    EXPECT_NE(shown, path);
    EXPECT_EQ(shown.rfind("C:\\Users", 0), 0u) << shown;
    EXPECT_EQ(shown.substr(shown.size() - 16), "probe-v2.4.1.bin") << shown;
    EXPECT_NE(shown.find("..."), std::string::npos) << shown;
    EXPECT_LE(withText.Width(shown), kInnerRight - kInnerLeft) << shown;
    EXPECT_EQ(withText.Shown("fw.bin", kInnerRight - kInnerLeft), "fw.bin") << "a text that fits is shown whole";
}

TEST(TextProgressTip, TheTooltipHoldsTheWholePath) {
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_WIN95_CLASSES};
    InitCommonControlsEx(&controls);
    HWND parent = CreateWindowExA(0, "STATIC", "", WS_POPUP, 0, 0, 400, 100, nullptr, nullptr, nullptr, nullptr);
    if (parent == nullptr) GTEST_SKIP() << "no window station to make windows in";
    HWND bar = CreateWindowExA(0, PROGRESS_CLASSA, "", WS_CHILD | WS_VISIBLE, 0, 0, kWidth, kHeight, parent, nullptr,
                               nullptr, nullptr);
    ASSERT_NE(bar, nullptr);
    {
        CTextProgressCtrl ctrl;
        ASSERT_TRUE(ctrl.SubclassWindow(bar));
        ASSERT_NE(ctrl.ToolTip(), nullptr);
        const std::string path = std::string("C:\\firmware\\") + std::string(300, 'x') + "\\probe-v2.4.1.bin";
        SetWindowTextA(bar, path.c_str());
        std::string tip(1024, '\0');
        TOOLINFOA tool{};
        tool.cbSize = TTTOOLINFOA_V2_SIZE;
        tool.hwnd = parent;
        tool.uId = reinterpret_cast<UINT_PTR>(bar);
        tool.lpszText = tip.data();
        SendMessageA(ctrl.ToolTip(), TTM_GETTEXTA, tip.size(), reinterpret_cast<LPARAM>(&tool));
        EXPECT_EQ(std::string(tip.c_str()), path);
    }
    DestroyWindow(parent);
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

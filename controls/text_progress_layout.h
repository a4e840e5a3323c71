// The text progress bar's geometry and colours, apart from any toolkit: where the bar ends and
// where its text sits for a client rectangle, a range, a position and the text's measured size.
//
// Rectangles are as the dialog's controls use them: left and top inside, right and bottom just
// outside, so a rectangle is (right - left) pixels wide.
//   fraction  (position - low) / (high - low), 0 when high == low, kept within 0..1
//   inner     the client rectangle shrunk by 2 on every side (the frame takes the 2 pixels)
//   bar       inner, with right = inner.left + (int)((inner.right - inner.left) * fraction),
//             truncated toward zero and kept within inner.left..inner.right
//   text      starts at inner.left, and at inner.top + (inner.bottom - textHeight - inner.top) / 2
//             (integer division, truncating toward zero), so it is centred vertically in inner
//             and rises above inner.top only when it is taller than inner
#pragma once

#include <cstdint>

namespace tolvane {

struct PixelRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;

    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

struct Rgb {
    uint8_t red = 0;
    uint8_t green = 0;
    uint8_t blue = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

inline constexpr Rgb PROGRESS_BAR_COLOUR{0, 120, 215};
inline constexpr Rgb PROGRESS_BACKGROUND_COLOUR{240, 240, 240};
inline constexpr Rgb PROGRESS_TEXT_COLOUR{0, 0, 0};
inline constexpr Rgb PROGRESS_TEXT_ON_BAR_COLOUR{255, 255, 255};

// How far the inner rectangle lies inside the client rectangle on every side.
inline constexpr int PROGRESS_FRAME_WIDTH = 2;

struct TextProgressLayout {
    double fraction = 0.0;
    PixelRect inner;
    PixelRect bar;   // empty (right == left) at the low end
    PixelRect text;  // the text's box: its origin and its measured size
};

TextProgressLayout LayOutTextProgress(const PixelRect& client, int low, int high, int position, int textWidth,
                                      int textHeight);

}  // namespace tolvane

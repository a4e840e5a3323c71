#include "controls/text_progress_layout.h"

#include <algorithm>

namespace tolvane {

TextProgressLayout LayOutTextProgress(const PixelRect& client, int low, int high, int position, int textWidth,
                                      int textHeight) {
    TextProgressLayout layout;
    // In double throughout, so no difference of two ints can overflow.
    const double span = static_cast<double>(high) - static_cast<double>(low);
    if (span != 0.0) layout.fraction = (static_cast<double>(position) - static_cast<double>(low)) / span;
    // A position outside the range fills nothing or everything; keeping the fraction within 0..1
    // also keeps the product below within int.
    layout.fraction = std::clamp(layout.fraction, 0.0, 1.0);

    layout.inner = {client.left + PROGRESS_FRAME_WIDTH, client.top + PROGRESS_FRAME_WIDTH,
                    client.right - PROGRESS_FRAME_WIDTH, client.bottom - PROGRESS_FRAME_WIDTH};
    const PixelRect& inner = layout.inner;

    layout.bar = inner;
    const int fill = static_cast<int>(static_cast<double>(inner.right - inner.left) * layout.fraction);
    // std::max then std::min, so a client too small to have an inside (right < left) still
    // leaves the bar at inner.left rather than asking clamp for an empty interval.
    layout.bar.right = std::min(std::max(inner.left + fill, inner.left), std::max(inner.right, inner.left));

    const int textTop = inner.top + (inner.bottom - textHeight - inner.top) / 2;
    layout.text = {inner.left, textTop, inner.left + textWidth, textTop + textHeight};
    return layout;
}

}  // namespace tolvane

// Tolvane's icon, drawn in code: a dark chip with pins on both sides and a bright arrow
// pointing down into it (firmware going onto the device).
#pragma once

#include <QIcon>
#include <QImage>

namespace tolvane {

// The icon at one size (size x size pixels, transparent around the chip).
QImage DrawTolvaneIcon(int size);

// The icon at 16, 20, 24, 32, 40, 48, 64, 128 and 256 pixels.
QIcon TolvaneIcon();

}  // namespace tolvane

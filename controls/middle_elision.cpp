#include "controls/middle_elision.h"

namespace tolvane {

MiddleElision ElideInTheMiddle(size_t length, int fullWidth, int room, const ElidedWidth& widthOf) {
    MiddleElision elision;
    if (room <= 0 || fullWidth <= room || length == 0) return elision;
    elision.elided = true;
    // The width grows with the characters kept, so the most that fit is found by halving:
    // `fits` always fits (0 is the ellipsis alone, kept whatever its width), `tooMany` never.
    size_t fits = 0;
    size_t tooMany = length;
    while (tooMany - fits > 1) {
        const size_t kept = fits + (tooMany - fits) / 2;
        if (widthOf(kept - kept / 2, kept / 2) <= room) {
            fits = kept;
        } else {
            tooMany = kept;
        }
    }
    elision.head = fits - fits / 2;
    elision.tail = fits / 2;
    return elision;
}

}  // namespace tolvane

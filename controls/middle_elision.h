// How the text progress bar fits a text wider than its inside: the text's start and end stay,
// its middle gives way to an ellipsis, so a long path keeps its file name in view. Written
// once for every toolkit; each measures with its own font through `ElidedWidth` and draws its
// own ellipsis.
#pragma once

#include <cstddef>
#include <functional>

namespace tolvane {

// The measured width of a text's first `head` and last `tail` characters with the ellipsis
// between them.
using ElidedWidth = std::function<int(size_t head, size_t tail)>;

struct MiddleElision {
    bool elided = false;  // false: the text is shown whole
    size_t head = 0;      // when elided: the characters kept before the ellipsis...
    size_t tail = 0;      // ...and after it (the end of the text)
};

// For a text of `length` characters `fullWidth` wide and `room` pixels to show it in: whole
// when it fits (or when there is no room to speak of), else the most characters whose elided
// form fits, split evenly with the one left over at the head. When not even the ellipsis fits,
// the ellipsis alone.
MiddleElision ElideInTheMiddle(size_t length, int fullWidth, int room, const ElidedWidth& widthOf);

}  // namespace tolvane

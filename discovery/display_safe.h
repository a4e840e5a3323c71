// Text from outside (USB strings, names the system gives ports and links) made safe to show:
// no control code a device or a file name carries reaches a terminal, a window or a line of
// output. Discovery applies it once, where it builds its records; everything after prints the
// records as they are.
#pragma once

#include <string>

namespace tolvane {

// `text` with every control code written out as visible text:
//   C0 (0x00..0x1F) and DEL (0x7F)             as \xHH       ESC -> "\x1b", a newline -> "\x0a"
//   C1 (U+0080..U+009F, UTF-8 0xC2 0x80..0x9F) as \u00HH     CSI -> "\u009b"
// Everything else is kept byte for byte (a backslash too, so udev's "\x20" in a by-id name
// stays as the link is named). Narrow text is UTF-8 on Linux; on Windows, in the ANSI code
// page, a C1 pair stands for two printable characters and is written out all the same.
std::string DisplaySafe(const std::string& text);

// True when `text` holds no code DisplaySafe would write out.
bool IsDisplaySafe(const std::string& text);

}  // namespace tolvane

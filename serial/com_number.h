// The COM-number rule: how a port's number maps to a device node and back.
//
// Numbers are derived from the node's name, so a port keeps its number while other ports
// come and go:
//   /dev/ttyS<n>    -> COM(1 + n)      n = 0..63     COM1    .. COM64
//   /dev/ttyACM<n>  -> COM(65 + n)     n = 0..63     COM65   .. COM128
//   /dev/ttyUSB<n>  -> COM(129 + n)    n = 0..63     COM129  .. COM192
//   /dev/ttyACM<n>  -> COM(1000 + n)   n = 64..255   COM1064 .. COM1255
//   /dev/ttyUSB<n>  -> COM(2000 + n)   n = 64..511   COM2064 .. COM2511
// Any other node (a pseudo-terminal, a symbolic link) can be bound to a number explicitly;
// a binding takes precedence over the rule. Numbers handed out automatically are COM256 to
// COM999, which the rule never produces.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

inline constexpr int COM_NUMBER_MAX = 0xFFFF;       // port numbers travel in 16 bits
inline constexpr int COM_FIRST_AUTO_BINDING = 256;  // the numbers BindComNumberAuto picks from
inline constexpr int COM_LAST_AUTO_BINDING = 999;

// The device node for a COM number ("/dev/ttyACM0" for 65), or nothing.
std::optional<std::string> NodeForComNumber(int number);

// The COM number for a device node, given as a path ("/dev/ttyUSB2") or a name ("ttyUSB2"),
// or nothing when neither a binding nor the rule gives one.
std::optional<int> ComNumberForNode(std::string_view node);

// Binds `number` to `path` (replacing an earlier binding of that number). False for a number
// outside 1..65535.
bool BindComNumber(int number, const std::string& path);

// Binds `path` to the first free number from COM256 to COM999, or returns the number it
// already has.
std::optional<int> BindComNumberAuto(const std::string& path);

void UnbindComNumber(int number);

// Reads "COM7", "com7" or "7" as a COM number in 1..65535.
std::optional<int> ParseComName(std::string_view text);

}  // namespace tolvane

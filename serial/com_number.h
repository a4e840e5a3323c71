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
//
// Also here: how a COM name is read, by each of the rules its writers follow (ComNameRule).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

// A port's number travels in the low 16 bits of a port entry and of the list's item data; the
// bits above carry marks (discovery/port_entry.h).
inline constexpr uint32_t PORT_NUMBER_MASK = 0xFFFF;
inline constexpr int COM_NUMBER_MAX = static_cast<int>(PORT_NUMBER_MASK);

// The COM number in an entry's data, without its marks.
constexpr int ComNumberOf(uint32_t entryData) { return static_cast<int>(entryData & PORT_NUMBER_MASK); }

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

// "\\.\": what makes a COM name the path of its device ("\\.\COM12").
inline constexpr std::string_view COM_DEVICE_PREFIX = "\\\\.\\";

// Removes a leading COM_DEVICE_PREFIX from `text`; true when there was one.
bool StripComDevicePrefix(std::string_view& text);

// Reads a decimal number the way the C library's atoi does: leading white space and a sign
// allowed, stops at the first non-digit, 0 without digits. Saturates instead of overflowing.
int32_t ReadAtoi(std::string_view text);

// How a COM name is read depends on who wrote it.
enum class ComNameRule {
    // What a person types ("COM7", "com7" or "7"): "COM" in any case or none, then digits
    // only, no leading zero, 1..65535. Strict, so that a typing slip is refused, not taken
    // for another port.
    Typed,
    // A device path a person types ("\\.\COM7"): the prefix, "COM" in any case, then the
    // digits as Typed. The bare number is short for the name, not for the path.
    TypedDevicePath,
    // A port's "PortName" as the device manager writes it: "COM" exactly, then the number as
    // atoi reads it ("COM 5" is 5, "COM" alone 0, "COM-1" -1). The system wrote it, so it is
    // taken, not judged: numbers below 1 are kept (the entry records them, the list leaves
    // them out). One beyond 16 bits would alias another port, so it names none.
    PortProperty,
    // A device-change notice's port name ("COM3", "\\.\COM12"): the prefix or none, "COM" in
    // any case, then atoi; at least 1, no upper bound. A notice only starts a rebuild of the
    // list, which judges the ports itself, so any name a port could have is enough.
    Notice,
};

// The COM number `text` names under `rule`, or nothing.
std::optional<int> ReadComName(std::string_view text, ComNameRule rule);

// The Typed rule, which every command line uses.
inline std::optional<int> ParseComName(std::string_view text) { return ReadComName(text, ComNameRule::Typed); }

}  // namespace tolvane

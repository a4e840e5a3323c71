// Command line of tolvane-flash.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tolvane::cli {

inline constexpr int EXIT_USAGE = 64;        // bad arguments (sysexits' EX_USAGE)
inline constexpr int EXIT_INTERRUPTED = 130;  // withdrawn with Ctrl-C

struct FlashArguments {
    std::string port;      // "COM7", "7" or a device node path; empty: the first maker port
    std::string firmware;  // the package file
    bool help = false;
    bool quiet = false;    // no progress output
    bool list = false;     // print the port list instead of updating
    bool all = false;      // the list without the maker filter
    std::string sysfsRoot = "/sys";  // where ports and USB devices are looked up
};

// Parses the arguments after the program name. Nothing, with a reason in `error`, when they
// are not usable.
std::optional<FlashArguments> ParseFlashArguments(const std::vector<std::string>& args, std::string& error);

std::string FlashUsage();

// The COM number for a --port value: "COM7"/"7" directly; a device node that the COM-number
// rule knows (after following symbolic links) by the rule; any other path bound to a number
// of its own, so the worker opens it by number like every other port.
std::optional<int> ResolvePortArgument(const std::string& port);

}  // namespace tolvane::cli

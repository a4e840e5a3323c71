#include "cli/flash_arguments.h"

#include <filesystem>

#include "serial/com_number.h"

namespace tolvane::cli {

std::string FlashUsage() {
    return "usage: tolvane-flash [--port PORT] FILE\n"
           "       tolvane-flash --list [--all]\n"
           "Updates the firmware of the Quarnel device on PORT with the package FILE.\n"
           "  -p, --port PORT   a COM number (\"COM7\" or \"7\") or a device node (\"/dev/ttyACM0\",\n"
           "                    \"/dev/pts/4\"); without it, the first Quarnel port of the list\n"
           "  -q, --quiet       no progress output\n"
           "  -l, --list        print the port list as the dialog builds it (Quarnel ports only)\n"
           "  -a, --all         with --list: every serial port\n"
           "  --sysfs-root DIR  look ports and USB devices up below DIR instead of /sys\n"
           "Prints the result (\"Upgrade Successful\" or the error) and exits with its code:\n"
           "0 on success, 1..11 for the errors, 64 for bad arguments, 130 when interrupted.\n";
}

std::optional<FlashArguments> ParseFlashArguments(const std::vector<std::string>& args, std::string& error) {
    FlashArguments parsed;
    std::vector<std::string> positional;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-h" || arg == "--help") {
            parsed.help = true;
        } else if (arg == "-q" || arg == "--quiet") {
            parsed.quiet = true;
        } else if (arg == "-l" || arg == "--list") {
            parsed.list = true;
        } else if (arg == "-a" || arg == "--all") {
            parsed.all = true;
        } else if (arg == "--sysfs-root") {
            if (i + 1 >= args.size()) {
                error = "--sysfs-root needs a value";
                return std::nullopt;
            }
            parsed.sysfsRoot = args[++i];
        } else if (arg == "--port" || arg == "-p") {
            if (i + 1 >= args.size() || args[i + 1].empty()) {
                error = "--port needs a value";
                return std::nullopt;
            }
            parsed.port = args[++i];
        } else if (arg.rfind("--port=", 0) == 0) {
            parsed.port = arg.substr(7);
            if (parsed.port.empty()) {
                error = "--port needs a value";
                return std::nullopt;
            }
        } else if (arg == "--") {
            positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
            break;
        } else if (arg.size() > 1 && arg[0] == '-') {
            error = "unknown option " + arg;
            return std::nullopt;
        } else {
            positional.push_back(arg);
        }
    }
    if (parsed.help) return parsed;
    if (parsed.list) {
        if (!positional.empty() || !parsed.port.empty()) {
            error = "--list takes no port and no file";
            return std::nullopt;
        }
        return parsed;
    }
    if (parsed.all) {
        error = "--all goes with --list";
        return std::nullopt;
    }
    if (positional.size() != 1) {
        error = positional.empty() ? "no firmware file given" : "more than one firmware file given";
        return std::nullopt;
    }
    parsed.firmware = positional[0];
    return parsed;
}

std::optional<int> ResolvePortArgument(const std::string& port) {
    if (const auto number = ParseComName(port)) return number;
    if (port.find('/') == std::string::npos) return std::nullopt;
    // A node the rule knows keeps its number even when it is not there (yet).
    if (const auto number = ComNumberForNode(port)) return number;
    std::error_code error;
    const auto resolved = std::filesystem::canonical(port, error);
    if (!error) {
        if (const auto number = ComNumberForNode(resolved.string())) return number;
    }
    // Bound as given, not as resolved: a link that moves to another node (a device that
    // restarts on a new pseudo-terminal) is followed again at every open.
    return BindComNumberAuto(port);
}

}  // namespace tolvane::cli

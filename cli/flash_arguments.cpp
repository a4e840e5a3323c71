#include "cli/flash_arguments.h"

#include <cctype>
#include <filesystem>
#include <string_view>

#include "serial/com_number.h"

namespace tolvane::cli {

std::string FlashUsage(PortNaming naming) {
    const bool nodes = naming == PortNaming::DeviceNodes;
    std::string usage =
        "usage: tolvane-flash [--port PORT] FILE\n"
        "       tolvane-flash --list [--all]\n"
        "       tolvane-flash doctor\n"
        "Updates the firmware of the Quarnel device on PORT with the package FILE.\n";
    usage += nodes ? "  -p, --port PORT   a COM number (\"COM7\" or \"7\") or a device node (\"/dev/ttyACM0\",\n"
                     "                    \"/dev/pts/4\"); without it, the first Quarnel port of the list\n"
                   : "  -p, --port PORT   a COM port (\"COM7\", \"7\" or \"\\\\.\\COM7\"); without it, the first\n"
                     "                    Quarnel port of the list\n";
    usage +=
        "  -q, --quiet       no progress output\n"
        "  -l, --list        print the port list as the dialog builds it (Quarnel ports only)\n"
        "  -a, --all         with --list: every serial port\n"
        "  doctor, --doctor  check what keeps this user from updating: the ports, which are\n"
        "                    Quarnel's, whether they open, and what to do about each problem\n"
        "  --version         print the version\n";
    if (nodes) usage += "  --sysfs-root DIR  look ports and USB devices up below DIR instead of /sys\n";
    usage +=
        "Prints the result (\"Upgrade Successful\" or the error) and exits with its code:\n"
        "0 on success, 1..11 for the errors, 64 for bad arguments, 70 when the flasher itself\n"
        "fails. Stopped, it prints \"Stopped\" and exits with 130 (Ctrl-C) or 143 (asked to end).\n"
        "doctor exits with 0 when a Quarnel port opens for reading and writing, else 1.\n";
    return usage;
}

std::optional<FlashArguments> ParseFlashArguments(const std::vector<std::string>& args, std::string& error,
                                                  PortNaming naming) {
    FlashArguments parsed;
    std::vector<std::string> positional;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-h" || arg == "--help") {
            parsed.help = true;
        } else if (arg == "--version") {
            parsed.version = true;
        } else if (arg == "-q" || arg == "--quiet") {
            parsed.quiet = true;
        } else if (arg == "-l" || arg == "--list") {
            parsed.list = true;
        } else if (arg == "-a" || arg == "--all") {
            parsed.all = true;
        } else if (arg == "--doctor" || (arg == "doctor" && positional.empty())) {
            // The word is the command only before any file: a package named doctor is given
            // as ./doctor or after "--".
            parsed.doctor = true;
        } else if (arg == "--sysfs-root" && naming == PortNaming::DeviceNodes) {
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
    if (parsed.help || parsed.version) return parsed;
    if (parsed.doctor) {
        if (!positional.empty() || !parsed.port.empty() || parsed.list || parsed.all) {
            error = "doctor takes no port, no file and no --list";
            return std::nullopt;
        }
        return parsed;
    }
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

std::optional<int> ResolvePortArgument(const std::string& port, PortNaming naming) {
    if (const auto number = ParseComName(port)) return number;
    if (naming == PortNaming::ComNames) {
        constexpr std::string_view kDevicePrefix = "\\\\.\\";
        if (port.size() > kDevicePrefix.size() && port.compare(0, kDevicePrefix.size(), kDevicePrefix) == 0) {
            const std::string_view name = std::string_view(port).substr(kDevicePrefix.size());
            // The path names the device "COM<n>"; a bare number is only short for the name.
            const auto upper = [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); };
            if (name.size() > 3 && upper(name[0]) == 'C' && upper(name[1]) == 'O' && upper(name[2]) == 'M') {
                return ParseComName(name);
            }
        }
        return std::nullopt;
    }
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

std::optional<std::string> PortPathForNumber(int comNumber, PortNaming naming) {
    if (naming == PortNaming::DeviceNodes) return NodeForComNumber(comNumber);
    if (comNumber < 1 || comNumber > COM_NUMBER_MAX) return std::nullopt;
    return "\\\\.\\COM" + std::to_string(comNumber);
}

}  // namespace tolvane::cli

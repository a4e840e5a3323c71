#include "app/qt/gui_arguments.h"

#include <algorithm>

#include "serial/com_number.h"

namespace tolvane {

std::optional<GuiArguments> ParseGuiArguments(const std::vector<std::string>& args, std::string& error,
                                              bool skipUnknown) {
    GuiArguments parsed;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) {
                error = arg + " needs a value";
                return std::nullopt;
            }
            return args[++i];
        };
        if (arg == "--help" || arg == "-h") {
            parsed.help = true;
        } else if (arg == "--bind") {
            const auto binding = value();
            if (!binding) return std::nullopt;
            const size_t equals = binding->find('=');
            const auto number = equals == std::string::npos ? std::nullopt : ParseComName(binding->substr(0, equals));
            if (!number || equals + 1 >= binding->size()) {
                error = "--bind wants COMn=PATH, not '" + *binding + "'";
                return std::nullopt;
            }
            parsed.bindings.emplace_back(*number, binding->substr(equals + 1));
        } else if (arg == "--maker-port") {
            const auto port = value();
            if (!port) return std::nullopt;
            const auto number = ParseComName(*port);
            if (!number) {
                error = "--maker-port wants a COM number (COMn), not '" + *port + "'";
                return std::nullopt;
            }
            if (parsed.makerPort) {
                error = "--maker-port given twice";
                return std::nullopt;
            }
            parsed.makerPort = number;
        } else if (arg == "--trust-key") {
            const auto file = value();
            if (!file) return std::nullopt;
            parsed.trustKeys.push_back(*file);
        } else if (arg == "--catalogue") {
            const auto location = value();
            if (!location) return std::nullopt;
            if (location->empty()) {
                error = "--catalogue wants a URL or a folder";
                return std::nullopt;
            }
            parsed.catalogue = *location;
        } else if (arg == "--require-signature") {
            parsed.requireSignature = true;
        } else if (!skipUnknown) {
            error = "unknown argument '" + arg + "'";
            return std::nullopt;
        }
    }
    if (parsed.makerPort &&
        std::none_of(parsed.bindings.begin(), parsed.bindings.end(),
                     [&](const auto& binding) { return binding.first == *parsed.makerPort; })) {
        error = "--maker-port COM" + std::to_string(*parsed.makerPort) + " names no number bound with --bind";
        return std::nullopt;
    }
    return parsed;
}

bool AsksForHelp(const std::vector<std::string>& args) {
    return std::any_of(args.begin(), args.end(), [](const std::string& arg) { return arg == "--help" || arg == "-h"; });
}

bool AsksForVersion(const std::vector<std::string>& args) {
    return std::any_of(args.begin(), args.end(), [](const std::string& arg) { return arg == "--version"; });
}

std::string GuiUsage() {
    return "usage: tolvane [--trust-key FILE]... [--require-signature] [--catalogue URL|FOLDER]\n"
           "               [--bind COMn=PATH]... [--maker-port COMn]\n"
           "\n"
           "The \"Firmware Update\" dialog: pick the device's port and a firmware package (*.bin)\n"
           "with Browse, then press Update. Ports come and go as devices are plugged in.\n"
           "\n"
           "A package signed (FILE.sig beside it) by a key that is not trusted, or whose\n"
           "signature does not hold, is refused before the device is touched:\n"
           "  --trust-key FILE    also trust the public key in FILE. Repeatable.\n"
           "  --require-signature refuse packages without a signature too.\n"
           "\n"
           "  --catalogue URL|FOLDER\n"
           "                      Browse also offers \"Newest release from the catalogue\": on\n"
           "                      Update the device is asked its variant and the newest release\n"
           "                      for it is checked, downloaded and installed. Without it, the\n"
           "                      administrator's policy (catalogue =) says where, if anywhere.\n"
           "\n"
           "Options, for demonstrations and tests with the simulated device (tolvane-simdev):\n"
           "  --bind COMn=PATH    bind COM number n to the device node PATH (a pseudo-terminal,\n"
           "                      a link), so the dialog opens PATH for COMn. Repeatable.\n"
           "  --maker-port COMn   list the bound port COMn as a Quarnel device's port: it appears\n"
           "                      as \"Quarnel Debug Port (COMn)\" with Filter on, and as\n"
           "                      \"Simulated Quarnel device (COMn)\" with Filter off.\n"
           "  -h, --help          show this text\n"
           "  --version           show the version\n"
           "\n"
           "Toolkit options (-platform NAME, -style NAME, ...) are Qt's own.\n"
           "Example:  tolvane --bind COM256=/dev/pts/3 --maker-port COM256\n";
}

}  // namespace tolvane

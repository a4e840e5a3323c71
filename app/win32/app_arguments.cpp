#include "app/win32/app_arguments.h"

#include "serial/com_number.h"

namespace tolvane {

std::optional<AppArguments> ParseAppArguments(const std::vector<std::string>& args, std::string& error) {
    AppArguments parsed;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h" || arg == "/?") {
            parsed.help = true;
        } else if (arg == "--version") {
            parsed.version = true;
        } else if (arg == "--maker-port") {
            if (i + 1 >= args.size()) {
                error = arg + " needs a value";
                return std::nullopt;
            }
            const std::string& port = args[++i];
            const auto number = ParseComName(port);
            if (!number) {
                error = "--maker-port wants a COM number (COMn), not '" + port + "'";
                return std::nullopt;
            }
            if (parsed.makerPort) {
                error = "--maker-port given twice";
                return std::nullopt;
            }
            parsed.makerPort = number;
        } else if (arg == "--trust-key") {
            if (i + 1 >= args.size()) {
                error = arg + " needs a value";
                return std::nullopt;
            }
            parsed.trustKeys.push_back(args[++i]);
        } else if (arg == "--catalogue") {
            if (i + 1 >= args.size() || args[i + 1].empty()) {
                error = "--catalogue wants a URL or a folder";
                return std::nullopt;
            }
            parsed.catalogue = args[++i];
        } else if (arg == "--require-signature") {
            parsed.requireSignature = true;
        } else {
            error = "unknown argument '" + arg + "'";
            return std::nullopt;
        }
    }
    return parsed;
}

std::string AppUsage() {
    return "usage: tolvane [--trust-key FILE]... [--require-signature] [--catalogue URL|FOLDER]\n"
           "               [--maker-port COMn]\n"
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
           "                      administrator's policy (catalogue) says where, if anywhere.\n"
           "\n"
           "Options, for demonstrations and tests with the simulated device (tolvane-simdev):\n"
           "  --maker-port COMn   list COMn as a Quarnel device's port: \"Quarnel Debug Port (COMn)\"\n"
           "                      with Filter on, \"Simulated Quarnel device (COMn)\" with Filter\n"
           "                      off. COMn must open as a COM port (under Wine: a link\n"
           "                      dosdevices/comn to the simulated device's terminal).\n"
           "  -h, --help          show this text\n"
           "  --version           show the version\n";
}

}  // namespace tolvane

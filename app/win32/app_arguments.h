// Command line of tolvane.exe. The dialog needs no arguments; this one exists for the
// demonstration and the tests, which show it the simulated device. A real Quarnel probe cannot
// exist under Wine, and its USB hub records never reach a program there, so the simulated
// device's port (COMn, which opens like any COM port: under Wine a link in dosdevices) is
// listed as a maker port by the program itself.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tolvane {

inline constexpr int APP_EXIT_USAGE = 64;  // bad arguments (sysexits' EX_USAGE)

struct AppArguments {
    bool help = false;
    bool version = false;
    // --maker-port COMn: list COMn as the port of a connected Quarnel device.
    std::optional<int> makerPort;
    // --trust-key FILE: public keys trusted beside the installed ones; --require-signature.
    std::vector<std::string> trustKeys;
    bool requireSignature = false;
    // --catalogue URL|FOLDER: Browse also offers the newest release from this catalogue.
    std::string catalogue;
};

// Parses the arguments after the program name; nothing, with a reason in `error`, when they
// are not usable.
std::optional<AppArguments> ParseAppArguments(const std::vector<std::string>& args, std::string& error);

std::string AppUsage();

}  // namespace tolvane

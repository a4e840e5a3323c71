// Command line of the dialog program `tolvane`. The dialog needs no arguments; these exist for
// the demonstration and the tests, which show it a simulated device on a pseudo-terminal.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvane {

inline constexpr int GUI_EXIT_USAGE = 64;  // bad arguments (sysexits' EX_USAGE)

struct GuiArguments {
    bool help = false;
    // --bind COMn=PATH, in the order given: COM number n is bound to the device node PATH.
    std::vector<std::pair<int, std::string>> bindings;
    // --maker-port COMn: that bound number is listed as a Quarnel device's port.
    std::optional<int> makerPort;
    // --trust-key FILE: public keys trusted beside the installed ones; --require-signature.
    std::vector<std::string> trustKeys;
    bool requireSignature = false;
    // --catalogue URL|FOLDER: Browse also offers the newest release from this catalogue.
    std::string catalogue;
};

// Parses the arguments after the program name. Nothing, with a reason in `error`, when they
// are not usable. With `skipUnknown`, arguments that are not this program's are passed over
// (for a first look before the toolkit has taken its own options out); without it they are
// errors.
std::optional<GuiArguments> ParseGuiArguments(const std::vector<std::string>& args, std::string& error,
                                              bool skipUnknown = false);

// True when the arguments ask for the usage text; looked at before the toolkit starts, so
// --help works without a display.
bool AsksForHelp(const std::vector<std::string>& args);
// --version likewise.
bool AsksForVersion(const std::vector<std::string>& args);

std::string GuiUsage();

}  // namespace tolvane

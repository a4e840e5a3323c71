// Start-up shared by both dialog programs (`tolvane` on Linux, tolvane.exe on Windows): one
// table of command-line options and one parser with the same errors, the signature policy,
// and the port source the dialog lists (the system's, or the system's with the simulated
// device's port added). What differs between the programs is a `StartPlatform`: whether COM
// numbers are bound to device nodes here (Linux), Windows' "/?", and a few lines of help.
// The programs print, show and run the window themselves.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/simulated_port_source.h"
#include "discovery/system_port.h"
#include "update/signature/trust_store.h"

namespace tolvane {

inline constexpr int START_EXIT_USAGE = 64;  // bad arguments (sysexits' EX_USAGE)

struct StartArguments {
    bool help = false;
    bool version = false;
    // --bind COMn=PATH, in the order given: COM number n is bound to the device node PATH.
    std::vector<std::pair<int, std::string>> bindings;
    // --maker-port COMn: that port is listed as a Quarnel device's port.
    std::optional<int> makerPort;
    // --trust-key FILE: public keys trusted beside the installed ones; --require-signature.
    std::vector<std::string> trustKeys;
    bool requireSignature = false;
    // --catalogue URL|FOLDER: Browse also offers the newest release from this catalogue.
    std::string catalogue;
};

// What one program's command line has of its own.
struct StartPlatform {
    // --bind exists: a COM number is a name this program gives a device node, and
    // --maker-port must name a bound number.
    bool bindsComNumbers = false;
    // "/?" asks for the usage text as --help does.
    bool slashHelp = false;
    // The lines explaining --maker-port, and the lines ending the usage text.
    const char* makerPortHelp = "";
    const char* usageEnd = "";
};

// The two programs.
extern const StartPlatform LINUX_DIALOG_START;
extern const StartPlatform WINDOWS_DIALOG_START;

// Parses the arguments after the program name. Nothing, with a reason in `error`, when they
// are not usable. With `skipUnknown`, arguments that are not this program's are passed over
// (a first look before a toolkit has taken its own options out); without it they are errors.
std::optional<StartArguments> ParseStartArguments(const std::vector<std::string>& args, const StartPlatform& platform,
                                                  std::string& error, bool skipUnknown = false);

// True when the arguments ask for the usage text, or for the version, wherever they stand;
// looked at first, so these work whatever else is given and without a display.
bool AsksForHelp(const std::vector<std::string>& args, const StartPlatform& platform);
bool AsksForVersion(const std::vector<std::string>& args);

std::string StartUsage(const StartPlatform& platform);

// Binds the --bind numbers (COM names open their device nodes from then on).
void ApplyBindings(const StartArguments& arguments);

// The signature policy the arguments and the installed trust give; nothing, with the reason,
// when it cannot be made (a key file that does not read, ...). Warnings to show either way.
std::optional<SignaturePolicy> StartSignaturePolicy(const StartArguments& arguments, std::string& error,
                                                    std::vector<std::string>& warnings);

// The port source the dialog lists: the system's, with the simulated device's port after its
// ports when --maker-port names one. Holds the simulated source; outlives the dialog.
class StartPorts {
public:
    StartPorts(PortSource& system, const StartArguments& arguments);
    PortSource& Ports() { return m_simulated ? *m_simulated : m_system; }

private:
    PortSource& m_system;
    std::unique_ptr<SimulatedPortSource> m_simulated;
};

}  // namespace tolvane

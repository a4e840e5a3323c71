// Command line of tolvane-flash.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvane::cli {

inline constexpr int EXIT_USAGE = 64;          // bad arguments (sysexits' EX_USAGE)
inline constexpr int EXIT_WRONG_PACKAGE = 65;  // not the package --sha256 names (EX_DATAERR)
inline constexpr int EXIT_RECORD_FAILED = 74;  // the record log could not be written (EX_IOERR)
inline constexpr int EXIT_INTERNAL = 70;       // the flasher itself failed (sysexits' EX_SOFTWARE)
inline constexpr int EXIT_INTERRUPTED = 130;   // stopped with Ctrl-C (or Ctrl-Break): 128 + SIGINT
inline constexpr int EXIT_TERMINATED = 143;    // stopped by a request to end (SIGTERM, a closing
                                               // console): 128 + SIGTERM

// How the system names its serial ports, which decides what --port takes, where the port
// list comes from, and what a COM number opens.
enum class PortNaming {
    DeviceNodes,  // Linux: device nodes by the COM-number rule; ports and USB devices from sysfs
    ComNames,     // Windows: COM<n>, opened as \\.\COM<n>
};

// --publish and what goes with it (docs/factory.md).
struct PublishOptions {
    std::string address;          // mqtt://HOST[:PORT]/PREFIX or mqtts://...; empty: no publishing
    std::string caFile;           // --publish-ca
    std::string credentialsFile;  // --publish-credentials
    std::string outbox;           // --publish-outbox; empty: the --log file's name and ".outbox"
    std::string station;          // --station; empty: the host's name
    uint32_t waitSeconds = 5;     // --publish-wait: at the end, how long to wait for acknowledgements
    std::string policy;           // --publish-policy; empty: PUBLISH_POLICY_PATH
};

struct FlashArguments {
    // "COM7", "7", "\\.\COM7" or a device node path, in the order given; each port gets its own
    // update, all at the same time. None: the one maker port of the list.
    std::vector<std::string> ports;
    std::vector<std::string> serials;  // maker devices named by their USB serial numbers, in order
    std::string firmware;              // the package file
    // COMn=PATH: the number opens PATH (a simulated device's pseudo-terminal), for
    // demonstrations and tests; where ports are device nodes only.
    std::vector<std::pair<int, std::string>> bindings;
    std::string logFile;                 // append every unit's result line here, synced
    std::string sha256;                  // refuse a package whose SHA-256 differs (lowercase hex; empty: none)
    std::vector<std::string> trustKeys;  // public key files trusted beside the installed keys
    // Where the release catalogue comes from, and what is kept of it (docs/catalogue.md).
    std::string catalogue;           // URL or folder (empty: the administrator's)
    std::string channel;             // empty: the administrator's, else "stable"
    std::string pin;                 // a version to take instead of the newest
    std::string stateFolder;         // --state: the station's state and package cache
    std::string catalogueRoot;       // a root file trusted instead of the installed one
    std::string caFile;              // authorities for HTTPS instead of the system's
    std::string devRoot = "/dev";    // where /dev/serial/by-id is looked up (DeviceNodes only)
    std::string sysfsRoot = "/sys";  // where ports and USB devices are looked up (DeviceNodes only)
    PublishOptions publish;
    uint32_t count = 0;           // with watch: end after this many devices (0: no end)
    uint32_t networkTimeout = 0;  // seconds to connect and of a stalled transfer (0: 15 and 30)
    bool everyPort = false;       // update every maker port of the list
    bool help = false;
    bool version = false;           // print the version and end
    bool quiet = false;             // no progress output
    bool list = false;              // print the port list instead of updating
    bool all = false;               // the list without the maker filter
    bool doctor = false;            // report what keeps this user from updating instead of updating
    bool watch = false;             // update each Quarnel device as it is plugged in, until stopped
    bool json = false;              // JSON Lines on standard output, everything else on standard error
    bool requireSignature = false;  // refuse a package without a signature
    // The release catalogue: --latest takes the newest release for each device instead of a
    // FILE; `releases` lists what this computer would choose.
    bool latest = false;
    bool releases = false;
    bool allowOlder = false;  // below what this computer installed from the catalogue
    // Send an image of more regions than one update sends (it runs out of retries after five).
    bool allowMoreRegions = false;
};

// Parses the arguments after the program name. Nothing, with a reason in `error`, when they
// are not usable: an unknown option, a missing or empty value, options that do not go
// together. --sysfs-root exists only where ports are device nodes.
std::optional<FlashArguments> ParseFlashArguments(const std::vector<std::string>& args, std::string& error,
                                                  PortNaming naming);

// The help text, made from the same definition the parser uses.
std::string FlashUsage(PortNaming naming);

// The COM number for a --port value: "COM7"/"7" directly, under either naming
// (ComNameRule::Typed).
// DeviceNodes: a device node that the COM-number rule knows (after following symbolic links)
// by the rule; any other path bound to a number of its own, so the worker opens it by number
// like every other port.
// ComNames: also the device path "\\.\COM7" (ComNameRule::TypedDevicePath); nothing else.
std::optional<int> ResolvePortArgument(const std::string& port, PortNaming naming);

// What opening a COM number opens: the device node, or "\\.\COM<n>"; nothing when the
// number has no node.
std::optional<std::string> PortPathForNumber(int comNumber, PortNaming naming);

}  // namespace tolvane::cli

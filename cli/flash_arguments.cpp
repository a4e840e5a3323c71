#include "cli/flash_arguments.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <filesystem>
#include <memory>
#include <string_view>

#include "cli/flash_publish.h"
#include "serial/com_number.h"

namespace tolvane::cli {

namespace {

constexpr char kDescription[] = "Updates the firmware of Quarnel devices with the package FILE.";

constexpr char kFooter[] =
    "Without --port or --serial the flasher updates the one Quarnel port of the list, and\n"
    "refuses when there are several. Several ports update at the same time, each with its own\n"
    "line of progress and a summary table at the end.\n"
    "Prints the result (\"Upgrade Successful\" or the error) and exits with its code: 0 on\n"
    "success, 1..11 for the errors (with several ports: 0 when every port succeeded, else the\n"
    "code of the first port, in the order given, that failed), 64 for bad arguments, 70 when\n"
    "the flasher itself fails. Stopped, it prints \"Stopped\" and exits with 130 (Ctrl-C) or\n"
    "143 (asked to end). doctor exits with 0 when a Quarnel port opens for reading and\n"
    "writing, else 1. --watch prints a line per device and a running tally; it exits with 0\n"
    "when every device passed, else the first failed device's code (130 or 143 when stopped).\n"
    "65: the package is not the one --sha256 names; 74: the --log file (or the --publish\n"
    "outbox) could not be written; 78: the publishing credentials, CA or policy cannot be used.";

const auto kNotEmpty = [](const std::string& value) {
    return value.empty() ? std::string("needs a value") : std::string();
};
// Written out rather than CLI11's own checks, whose help and errors name their types and ranges.
const auto kWholeAboveZero = [](const std::string& value) {
    const bool positive = !value.empty() && value.find_first_not_of("0123456789") == std::string::npos &&
                          value.find_first_not_of('0') != std::string::npos;
    return positive ? std::string() : std::string("wants a whole number above 0");
};

// The one definition of the command line: the parser and --help both come from it.
struct CommandLine {
    CLI::App app{kDescription, "tolvane-flash"};
    CLI::App* doctorCommand = nullptr;
    CLI::App* releasesCommand = nullptr;
    CLI::Option* port = nullptr;
    CLI::Option* everyPort = nullptr;
    CLI::Option* file = nullptr;
    CLI::Option* list = nullptr;
    CLI::Option* all = nullptr;
    CLI::Option* doctor = nullptr;
    CLI::Option* watch = nullptr;
    CLI::Option* count = nullptr;
    std::vector<std::string> bindings;

    CommandLine(FlashArguments& into, PortNaming naming) {
        const bool nodes = naming == PortNaming::DeviceNodes;
        app.set_help_flag();
        // CLI11 would take "/path" for an option on Windows; the flasher's options all start with "-".
        app.allow_windows_style_options(false);
        app.footer(kFooter);
        app.get_formatter()->column_width(24);
        app.add_flag("-h,--help", into.help, "print this help");
        app.add_flag("--version", into.version, "print the version");
        // Every value named for what it is (FILE, N), never by the library's type (TEXT, UINT).
        file = app.add_option("FILE", into.firmware, "the firmware package")->type_name("");
        port = app.add_option("-p,--port", into.ports,
                              nodes ? "COM7, 7 or a device node such as /dev/ttyACM0; repeatable"
                                    : "COM7, 7 or \\\\.\\COM7; repeatable")
                   ->type_name("PORT")
                   ->allow_extra_args(false)
                   ->check(kNotEmpty);
        app.add_option("--serial", into.serials, "the Quarnel device with this USB serial number; repeatable")
            ->type_name("SN")
            ->allow_extra_args(false)
            ->check(kNotEmpty);
        everyPort = app.add_flag("--every-port", into.everyPort, "update every Quarnel port of the list at once");
        app.add_flag("-q,--quiet", into.quiet, "no progress output");
        list = app.add_flag("-l,--list", into.list, "print the Quarnel ports of the list, as the dialog shows them");
        all = app.add_flag("-a,--all", into.all, "with --list: every serial port");
        doctor = app.add_flag("--doctor", into.doctor, "the same as the doctor command");
        watch = app.add_flag("--watch", into.watch,
                             "wait for Quarnel devices and update each once as it is plugged in, until Ctrl-C");
        count = app.add_option("--count", into.count, "with --watch: end after N devices")
                    ->check(kWholeAboveZero)
                    ->type_name("N");
        app.add_flag("--json", into.json,
                     "JSON Lines on standard output (docs/json-events.md), the rest on standard error; with doctor: "
                     "its findings as one JSON object");
        app.add_option("--log", into.logFile, "append every device's result line to FILE, synced")
            ->type_name("FILE")
            ->check(kNotEmpty);
        app.add_option("--sha256", into.sha256,
                       "refuse a package whose SHA-256 is not HEX, before any device is touched")
            ->type_name("HEX")
            ->check([](const std::string& value) {
                const bool hex =
                    value.size() == 64 && value.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
                return hex ? std::string() : std::string("wants 64 hexadecimal digits");
            })
            ->transform([](std::string value) {
                for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                return value;
            });
        app.add_option("--trust-key", into.trustKeys,
                       "also trust the signing key in FILE (a .pub file), beside the installed keys; repeatable")
            ->type_name("FILE")
            ->allow_extra_args(false)
            ->check(kNotEmpty);
        app.add_flag("--require-signature", into.requireSignature,
                     "refuse a package without a signature (FILE.sig) by a trusted key");
        app.add_flag("--latest", into.latest,
                     "take the newest release for each device from the signed release catalogue, instead of FILE");
        app.add_option("--catalogue", into.catalogue, "the release catalogue: an https:// address or a folder")
            ->type_name("URL|DIR")
            ->check(kNotEmpty);
        app.add_option("--channel", into.channel, "the catalogue's channel (default: stable)")
            ->type_name("NAME")
            ->check(kNotEmpty);
        app.add_option("--pin", into.pin, "with --latest: take this release instead of the newest")
            ->type_name("VERSION")
            ->check(kNotEmpty);
        app.add_flag("--allow-older", into.allowOlder,
                     "with --latest: take a release older than this computer installed from the catalogue");
        app.add_option("--state", into.stateFolder, "keep the catalogue's state and downloads in DIR (a station's)")
            ->type_name("DIR")
            ->check(kNotEmpty);
        app.add_option("--catalogue-root", into.catalogueRoot,
                       "trust this catalogue root instead of the installed one (tests, demonstrations)")
            ->type_name("FILE")
            ->check(kNotEmpty);
        app.add_option("--ca-file", into.caFile,
                       "trust these certificate authorities for https instead of the system's")
            ->type_name("FILE")
            ->check(kNotEmpty);
        app.add_option("--network-timeout", into.networkTimeout,
                       "seconds to connect, and of a download that stalls (default 15 and 30)")
            ->type_name("SECONDS")
            ->check(kWholeAboveZero);
        app.add_flag("--allow-more-regions", into.allowMoreRegions,
                     "send an image of more than five regions anyway (one update sends at most five; "
                     "without this it is refused before the device is asked to begin)");
        if (nodes) {
            app.add_option("--dev-root", into.devRoot, "look /dev/serial/by-id up below DIR instead of /dev")
                ->type_name("DIR")
                ->check(kNotEmpty);
            app.add_option("--bind", bindings, "let COMn open PATH (a simulated device's port); repeatable")
                ->type_name("COMn=PATH")
                ->allow_extra_args(false)
                ->check([](const std::string& value) {
                    const size_t equals = value.find('=');
                    if (equals == std::string::npos || equals + 1 >= value.size() ||
                        !ParseComName(value.substr(0, equals))) {
                        return std::string("wants COMn=PATH");
                    }
                    return std::string();
                });
            app.add_option("--sysfs-root", into.sysfsRoot, "look ports and USB devices up below DIR instead of /sys")
                ->type_name("DIR")
                ->check(kNotEmpty);
        }
        AddPublishOptions(app, into.publish);
        doctorCommand = app.add_subcommand("doctor", "check what keeps this user from updating, and what to do");
        // Options after the command word belong to the flasher (doctor --sysfs-root DIR).
        doctorCommand->fallthrough();
        releasesCommand = app.add_subcommand("releases",
                                             "list the catalogue's releases per variant, and which this "
                                             "computer would choose");
        releasesCommand->fallthrough();
    }
};

}  // namespace

std::string FlashUsage(PortNaming naming) {
    FlashArguments ignored;
    CommandLine line(ignored, naming);
    return line.app.help();
}

std::optional<FlashArguments> ParseFlashArguments(const std::vector<std::string>& args, std::string& error,
                                                  PortNaming naming) {
    FlashArguments parsed;
    CommandLine line(parsed, naming);
    // CLI11 takes the arguments last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        line.app.parse(reversed);
    } catch (const CLI::ParseError& failure) {
        error = failure.what();
        return std::nullopt;
    }
    if (parsed.help || parsed.version) {
        FlashArguments only;
        only.help = parsed.help;
        only.version = parsed.version;
        return only;
    }
    parsed.doctor = parsed.doctor || line.doctorCommand->parsed();
    parsed.releases = line.releasesCommand->parsed();
    for (const std::string& binding : line.bindings) {
        const size_t equals = binding.find('=');
        parsed.bindings.emplace_back(*ParseComName(binding.substr(0, equals)), binding.substr(equals + 1));
    }
    const bool hasFile = line.file->count() > 0;
    const bool hasPorts = !parsed.ports.empty() || !parsed.serials.empty() || parsed.everyPort;
    if (parsed.count > 0 && !parsed.watch) {
        error = "--count goes with --watch";
        return std::nullopt;
    }
    if (parsed.watch && (hasPorts || parsed.list || parsed.doctor)) {
        error = "--watch takes every Quarnel device as it comes: no --port, --serial, --every-port, --list or doctor";
        return std::nullopt;
    }
    if (parsed.doctor) {
        if (hasFile || hasPorts || parsed.list || parsed.all) {
            error = "doctor takes no port, no file and no --list";
            return std::nullopt;
        }
        return parsed;
    }
    const bool catalogueOptions = !parsed.catalogue.empty() || !parsed.channel.empty() || !parsed.stateFolder.empty() ||
                                  !parsed.catalogueRoot.empty() || !parsed.caFile.empty() || parsed.networkTimeout > 0;
    if (parsed.releases) {
        if (hasFile || hasPorts || parsed.latest || parsed.list || parsed.watch || !parsed.pin.empty()) {
            error = "releases takes the catalogue's options only";
            return std::nullopt;
        }
        return parsed;
    }
    if (parsed.latest) {
        if (hasFile) {
            error = "--latest chooses the release from the catalogue: no FILE";
            return std::nullopt;
        }
        if (parsed.list) {
            error = "--latest goes with --port, --serial, --every-port or --watch";
            return std::nullopt;
        }
        if (!parsed.sha256.empty()) {
            error = "--latest checks the release against the catalogue's SHA-256; --sha256 goes with a FILE";
            return std::nullopt;
        }
    } else if (!parsed.pin.empty() || parsed.allowOlder) {
        error = "--pin and --allow-older go with --latest";
        return std::nullopt;
    }
    if (parsed.list) {
        if (hasFile || hasPorts) {
            error = "--list takes no port and no file";
            return std::nullopt;
        }
        return parsed;
    }
    if (parsed.all) {
        error = "--all goes with --list (--every-port updates every Quarnel port)";
        return std::nullopt;
    }
    if (parsed.everyPort && (!parsed.ports.empty() || !parsed.serials.empty())) {
        error = "--every-port and --port or --serial do not go together";
        return std::nullopt;
    }
    if (!hasFile && !parsed.latest) {
        error = catalogueOptions ? "the catalogue's options go with --latest or releases" : "no firmware file given";
        return std::nullopt;
    }
    if (!CheckPublishOptions(parsed, error)) return std::nullopt;
    return parsed;
}

std::optional<int> ResolvePortArgument(const std::string& port, PortNaming naming) {
    if (const auto number = ParseComName(port)) return number;
    if (naming == PortNaming::ComNames) return ReadComName(port, ComNameRule::TypedDevicePath);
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
    return std::string(COM_DEVICE_PREFIX) + "COM" + std::to_string(comNumber);
}

}  // namespace tolvane::cli

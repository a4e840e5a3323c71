#include "app/start_up.h"

#include <algorithm>

#include "serial/com_number.h"

namespace tolvane {

namespace {

enum class Option { Help, Version, Bind, MakerPort, TrustKey, RequireSignature, Catalogue };

enum class Section { Signatures, Catalogue, Simulation, General };

// Every option of the dialog programs, in the order the usage text gives them. A new option
// is a row here and a case in Take().
struct OptionRow {
    const char* name;
    const char* alias;  // nullptr when none
    const char* value;  // nullptr for a switch
    bool repeatable;
    Option option;
    Section section;
    const char* help;  // nullptr: the platform's text (--maker-port)
};

constexpr OptionRow OPTIONS[] = {
    {"--trust-key", nullptr, "FILE", true, Option::TrustKey, Section::Signatures,
     "  --trust-key FILE    also trust the public key in FILE. Repeatable.\n"},
    {"--require-signature", nullptr, nullptr, false, Option::RequireSignature, Section::Signatures,
     "  --require-signature refuse packages without a signature too.\n"},
    {"--catalogue", nullptr, "URL|FOLDER", false, Option::Catalogue, Section::Catalogue,
     "  --catalogue URL|FOLDER\n"
     "                      Browse also offers \"Newest release from the catalogue\": on\n"
     "                      Update the device is asked its variant and the newest release\n"
     "                      for it is checked, downloaded and installed. Without it, the\n"
     "                      administrator's policy (catalogue) says where, if anywhere.\n"},
    {"--bind", nullptr, "COMn=PATH", true, Option::Bind, Section::Simulation,
     "  --bind COMn=PATH    bind COM number n to the device node PATH (a pseudo-terminal,\n"
     "                      a link), so the dialog opens PATH for COMn. Repeatable.\n"},
    {"--maker-port", nullptr, "COMn", false, Option::MakerPort, Section::Simulation, nullptr},
    {"--help", "-h", nullptr, false, Option::Help, Section::General, "  -h, --help          show this text\n"},
    {"--version", nullptr, nullptr, false, Option::Version, Section::General,
     "  --version           show the version\n"},
};

bool Offered(const OptionRow& row, const StartPlatform& platform) {
    return row.option != Option::Bind || platform.bindsComNumbers;
}

const OptionRow* Find(const std::string& arg, const StartPlatform& platform) {
    for (const OptionRow& row : OPTIONS) {
        if (!Offered(row, platform)) continue;
        if (arg == row.name || (row.alias != nullptr && arg == row.alias)) return &row;
        if (row.option == Option::Help && platform.slashHelp && arg == "/?") return &row;
    }
    return nullptr;
}

// Takes one option's value into `parsed`; false, with the reason, when it is not usable.
bool Take(const OptionRow& row, const std::string& value, StartArguments& parsed, std::string& error) {
    switch (row.option) {
    case Option::Help: parsed.help = true; return true;
    case Option::Version: parsed.version = true; return true;
    case Option::RequireSignature: parsed.requireSignature = true; return true;
    case Option::TrustKey: parsed.trustKeys.push_back(value); return true;
    case Option::Catalogue:
        if (value.empty()) {
            error = "--catalogue wants a URL or a folder";
            return false;
        }
        parsed.catalogue = value;
        return true;
    case Option::Bind: {
        const size_t equals = value.find('=');
        const auto number = equals == std::string::npos ? std::nullopt : ParseComName(value.substr(0, equals));
        if (!number || equals + 1 >= value.size()) {
            error = "--bind wants COMn=PATH, not '" + value + "'";
            return false;
        }
        parsed.bindings.emplace_back(*number, value.substr(equals + 1));
        return true;
    }
    case Option::MakerPort: {
        const auto number = ParseComName(value);
        if (!number) {
            error = "--maker-port wants a COM number (COMn), not '" + value + "'";
            return false;
        }
        if (parsed.makerPort) {
            error = "--maker-port given twice";
            return false;
        }
        parsed.makerPort = number;
        return true;
    }
    }
    return false;
}

}  // namespace

const StartPlatform LINUX_DIALOG_START = {
    true,
    false,
    "  --maker-port COMn   list the bound port COMn as a Quarnel device's port: it appears\n"
    "                      as \"Quarnel Debug Port (COMn)\" with Filter on, and as\n"
    "                      \"Simulated Quarnel device (COMn)\" with Filter off.\n",
    "\n"
    "Toolkit options (-platform NAME, -style NAME, ...) are Qt's own.\n"
    "Example:  tolvane --bind COM256=/dev/pts/3 --maker-port COM256\n",
};

const StartPlatform WINDOWS_DIALOG_START = {
    false,
    true,
    "  --maker-port COMn   list COMn as a Quarnel device's port: \"Quarnel Debug Port (COMn)\"\n"
    "                      with Filter on, \"Simulated Quarnel device (COMn)\" with Filter\n"
    "                      off. COMn must open as a COM port (under Wine: a link\n"
    "                      dosdevices/comn to the simulated device's terminal).\n",
    "",
};

std::optional<StartArguments> ParseStartArguments(const std::vector<std::string>& args, const StartPlatform& platform,
                                                  std::string& error, bool skipUnknown) {
    StartArguments parsed;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const OptionRow* row = Find(arg, platform);
        if (row == nullptr) {
            if (skipUnknown) continue;
            error = "unknown argument '" + arg + "'";
            return std::nullopt;
        }
        std::string value;
        if (row->value != nullptr) {
            if (i + 1 >= args.size()) {
                error = arg + " needs a value";
                return std::nullopt;
            }
            value = args[++i];
        }
        if (!Take(*row, value, parsed, error)) return std::nullopt;
    }
    if (platform.bindsComNumbers && parsed.makerPort &&
        std::none_of(parsed.bindings.begin(), parsed.bindings.end(),
                     [&](const auto& binding) { return binding.first == *parsed.makerPort; })) {
        error = "--maker-port COM" + std::to_string(*parsed.makerPort) + " names no number bound with --bind";
        return std::nullopt;
    }
    return parsed;
}

bool AsksForHelp(const std::vector<std::string>& args, const StartPlatform& platform) {
    return std::any_of(args.begin(), args.end(), [&](const std::string& arg) {
        const OptionRow* row = Find(arg, platform);
        return row != nullptr && row->option == Option::Help;
    });
}

bool AsksForVersion(const std::vector<std::string>& args) {
    return std::any_of(args.begin(), args.end(), [](const std::string& arg) { return arg == "--version"; });
}

std::string StartUsage(const StartPlatform& platform) {
    std::string usage = "usage: tolvane";
    size_t lineStart = 0;
    for (const OptionRow& row : OPTIONS) {
        if (!Offered(row, platform) || row.section == Section::General) continue;
        const std::string word = std::string(" [") + row.name +
                                 (row.value != nullptr ? std::string(" ") + row.value : "") + "]" +
                                 (row.repeatable ? "..." : "");
        // Lines of at most 88 columns, the continuation under the first option.
        if (usage.size() - lineStart + word.size() > 88) {
            usage += "\n              ";
            lineStart = usage.size() - 14;
        }
        usage += word;
    }
    usage +=
        "\n"
        "\n"
        "The \"Firmware Update\" dialog: pick the device's port and a firmware package (*.bin)\n"
        "with Browse, then press Update. Ports come and go as devices are plugged in.\n";
    const auto section = [&](Section which, const char* heading) {
        usage += heading;
        for (const OptionRow& row : OPTIONS)
            if (row.section == which && Offered(row, platform))
                usage += row.help != nullptr ? row.help : platform.makerPortHelp;
    };
    section(Section::Signatures,
            "\n"
            "A package signed (FILE.sig beside it) by a key that is not trusted, or whose\n"
            "signature does not hold, is refused before the device is touched:\n");
    section(Section::Catalogue, "\nThe newest release for the device, from a signed release catalogue:\n");
    section(Section::Simulation,
            "\nOptions, for demonstrations and tests with the simulated device (tolvane-simdev):\n");
    section(Section::General, "");
    return usage + platform.usageEnd;
}

void ApplyBindings(const StartArguments& arguments) {
    for (const auto& [number, path] : arguments.bindings) BindComNumber(number, path);
}

std::optional<SignaturePolicy> StartSignaturePolicy(const StartArguments& arguments, std::string& error,
                                                    std::vector<std::string>& warnings) {
    return MakeSignaturePolicy(SystemTrustSources(), arguments.trustKeys, arguments.requireSignature, error, warnings);
}

StartPorts::StartPorts(PortSource& system, const StartArguments& arguments) : m_system(system) {
    if (arguments.makerPort) m_simulated = std::make_unique<SimulatedPortSource>(system, *arguments.makerPort);
}

}  // namespace tolvane

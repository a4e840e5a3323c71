#include "cli/flash_setup.h"

#include <set>

#include "cli/doctor.h"
#include "cli/doctor_json.h"
#include "cli/flash_platform.h"
#include "cli/port_listing.h"
#include "discovery/serial_links.h"
#include "serial/com_number.h"
#include "update/update_result.h"
#include "update/version.h"

namespace tolvane::cli {

int UsageError(const std::string& reason, PortNaming /*naming*/) {
    // The mistake and where the options are, not the whole help over it.
    std::fprintf(stderr, "tolvane-flash: %s\n%s\n", reason.c_str(), USAGE_POINTER);
    return EXIT_USAGE;
}

std::optional<int> AnswerWithoutUpdating(const FlashArguments& arguments, PortNaming naming) {
    if (arguments.version) {
        std::printf("tolvane-flash %s\n", std::string(ProgramVersion()).c_str());
        return 0;
    }
    if (arguments.help) {
        std::fputs(FlashUsage(naming).c_str(), stdout);
        return 0;
    }
    if (arguments.list) {
        SystemSources sources = OpenSystemSources(arguments);
        const auto links =
            naming == PortNaming::DeviceNodes ? ReadSerialByIdLinks(arguments.devRoot) : std::vector<SerialLink>{};
        std::fputs(FormatPortListing(BuildPortListing(*sources.ports, !arguments.all, naming, links)).c_str(), stdout);
        return 0;
    }
    if (arguments.doctor) {
        SystemSources sources = OpenSystemSources(arguments);
        const DoctorFacts facts = GatherDoctorFacts(arguments, *sources.ports);
        const DoctorReport report = BuildDoctorReport(facts);
        std::fputs((arguments.json ? DoctorReportJson(facts) : report.text).c_str(), stdout);
        return report.exitCode;
    }
    return std::nullopt;
}

std::optional<int> NamedTargets(const FlashArguments& arguments, PortNaming naming, std::vector<Target>& targets) {
    // --bind first: a port argument may name a COM number bound to a path.
    for (const auto& [number, path] : arguments.bindings) BindComNumber(number, path);
    std::set<int> named;
    for (const std::string& given : arguments.ports) {
        const auto number = ResolvePortArgument(given, naming);
        if (!number) return UsageError("not a port: " + given, naming);
        if (!named.insert(*number).second) return UsageError("port given twice: " + given, naming);
        targets.push_back({given, *number, "", ""});
    }
    return std::nullopt;
}

std::optional<int> ReadPackage(const FlashArguments& arguments, FILE* human, std::optional<FirmwarePackage>& package) {
    // The one read of the package: a file that cannot be read as one ends the run before any
    // port is looked up or opened, with the result the worker would have reported. Every unit
    // is sent these bytes; the file is not read again.
    FirmwarePackageRead read = ReadFirmwarePackageBytes(arguments.firmware);
    if (!read.package) {
        std::fprintf(stderr, "tolvane-flash: cannot read %s: %s\n", arguments.firmware.c_str(), read.reason.c_str());
        return ReportResult(human, read.code);
    }
    package = std::move(read.package);
    // The guard against the wrong file, on the bytes that will be sent.
    if (!arguments.sha256.empty() && package->Sha256() != arguments.sha256) {
        std::fprintf(stderr, "tolvane-flash: %s is not the package wanted: its SHA-256 is %s, not %s\n",
                     arguments.firmware.c_str(), package->Sha256().c_str(), arguments.sha256.c_str());
        return EXIT_WRONG_PACKAGE;
    }
    return std::nullopt;
}

std::optional<int> OpenLog(const FlashArguments& arguments, std::unique_ptr<RecordLog>& log) {
    if (arguments.logFile.empty()) return std::nullopt;
    std::string error;
    log = OpenRecordLog(arguments.logFile, error);
    if (log) return std::nullopt;
    std::fprintf(stderr, "tolvane-flash: %s\n", error.c_str());
    return EXIT_RECORD_FAILED;
}

std::optional<int> RefuseUntrustedPackage(const PackageTrust& trust, const FlashArguments& arguments,
                                          UnitRecord& record, FILE* human) {
    for (const std::string& warning : trust.warnings)
        std::fprintf(stderr, "tolvane-flash: warning: %s\n", warning.c_str());
    if (!trust.policy) {
        std::fprintf(stderr, "tolvane-flash: %s\n", trust.error.c_str());
        return EXIT_USAGE;
    }
    if (trust.verdict.Refused()) {
        std::fprintf(stderr, "tolvane-flash: %s\n", trust.verdict.cause.c_str());
        std::string error;
        const bool recorded = record.PackageRefused(UPDATE_ERR_BROKEN_PACKAGE, trust.verdict.cause, error);
        if (!recorded) std::fprintf(stderr, "tolvane-flash: %s\n", error.c_str());
        const int status = ReportResult(human, UPDATE_ERR_BROKEN_PACKAGE);
        return recorded ? status : EXIT_RECORD_FAILED;
    }
    std::fprintf(stderr, "tolvane-flash: %s\n", SignatureNote(trust.verdict, arguments.firmware).c_str());
    record.SetSignature(SignatureFactsOf(trust.verdict));
    return std::nullopt;
}

std::optional<int> ChooseTargets(const FlashArguments& arguments, PortNaming naming, bool recordActive, FILE* human,
                                 std::vector<Target>& targets) {
    std::set<int> named;
    for (const Target& target : targets) named.insert(target.comNumber);
    // The maker ports of the list: for --serial, for a flasher given no port, and for what
    // tells each port's device apart in the record.
    PortListing listing;
    if (!arguments.serials.empty() || targets.empty() || recordActive) {
        SystemSources sources = OpenSystemSources(arguments);
        listing = BuildPortListing(*sources.ports, true, naming);
    }
    const std::vector<ListedPort> makers(listing.entries.begin() + (listing.entries.empty() ? 0 : 1),
                                         listing.entries.end());
    for (const std::string& serial : arguments.serials) {
        const std::vector<ListedPort> found = FindPortsBySerial(listing, serial);
        if (found.empty()) {
            std::fprintf(stderr, "tolvane-flash: no Quarnel device with the serial number %s is connected\n",
                         serial.c_str());
            return ReportResult(human, UPDATE_ERR_OPEN_PORT);
        }
        if (found.size() > 1) {
            std::string ports;
            for (const ListedPort& port : found) ports += " " + PortNameFor(port, naming);
            return UsageError("the serial number " + serial + " names more than one port:" + ports, naming);
        }
        if (!named.insert(found[0].comNumber).second) return UsageError("port given twice: serial " + serial, naming);
        targets.push_back({PortNameFor(found[0], naming), found[0].comNumber, "", ""});
    }
    if (targets.empty()) {
        if (makers.empty()) {
            std::fputs("tolvane-flash: no Quarnel device port found (--list --all shows every port)\n", stderr);
            return ReportResult(human, UPDATE_ERR_OPEN_PORT);
        }
        // Without a port the flasher never guesses which of several devices was meant.
        if (makers.size() > 1 && !arguments.everyPort) {
            std::fputs(
                "tolvane-flash: several Quarnel devices are connected; name one with --port or --serial, or "
                "give --every-port to update them all:\n",
                stderr);
            for (const ListedPort& port : makers) {
                std::fprintf(stderr, "  %s  %s%s\n", port.label.c_str(), port.node.c_str(),
                             port.usbSerial.empty() ? "" : ("  serial " + port.usbSerial).c_str());
            }
            return EXIT_USAGE;
        }
        for (const ListedPort& port : makers) targets.push_back({PortNameFor(port, naming), port.comNumber, "", ""});
        if (targets.size() == 1)
            std::fprintf(stderr, "Using %s (%s)\n", makers[0].label.c_str(), makers[0].node.c_str());
    }
    for (Target& target : targets) {
        for (const ListedPort& port : makers) {
            if (port.comNumber != target.comNumber) continue;
            target.usbSerial = port.usbSerial;
            target.usbLocation = port.usbLocation;
        }
    }
    return std::nullopt;
}

}  // namespace tolvane::cli

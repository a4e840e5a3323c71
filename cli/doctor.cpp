#include "cli/doctor.h"

#include <algorithm>
#include <string_view>

namespace tolvane::cli {

namespace {

constexpr char kInstallRule[] = "sudo apt install ./tolvane_*.deb";
constexpr char kStopModemManager[] = "sudo systemctl stop ModemManager";

// Port labels come from USB devices and names from the system's databases: control
// characters would reach the terminal.
std::string Printable(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) c = '?';
    }
    return out;
}

std::string ModeText(const NodeFacts& node) {
    std::string text = node.characterDevice ? "c" : "-";
    const char* letters = "rwx";
    for (uint32_t bit = 0; bit < 9; ++bit) {
        text += (node.permissions & (0400u >> bit)) != 0 ? letters[bit % 3] : '-';
    }
    return text;
}

// A group worth joining: one whose members may read and write the node. Joining root's
// group is no advice to give.
std::optional<std::string> JoinableGroup(const DoctorPort& port) {
    if (!port.nodeFacts || port.nodeFacts->group.empty() || port.nodeFacts->group == "root") return std::nullopt;
    if ((port.nodeFacts->permissions & 060u) != 060u) return std::nullopt;
    return Printable(port.nodeFacts->group);
}

bool Usable(const DoctorPort& port) { return port.maker && port.open == PortOpen::Opened; }

// Under a port, or under its section's heading.
void AddAdvice(std::string& out, const std::string& advice, const char* indent = "    ") {
    out += indent + std::string("-> ") + advice + "\n";
}

void AdviseDenied(std::string& out, const DoctorFacts& facts, const DoctorPort& port) {
    const auto group = JoinableGroup(port);
    if (group && port.nodeFacts->userListedInGroup && !port.nodeFacts->userHasGroup) {
        AddAdvice(out, "You are in group " + *group +
                           ", but this login started before you were added: log out and in "
                           "again (or run newgrp " +
                           *group + ")");
        return;
    }
    const std::string orJoin =
        group ? ", or add yourself to group " + *group + " (sudo usermod -aG " + *group + " $USER) and log in again"
              : "";
    const std::string rule = Printable(facts.ruleFound);
    if (facts.ruleMasked) {
        AddAdvice(out, "The udev rule is switched off by " + rule + " (a link to /dev/null): remove it (sudo rm " +
                           rule + ") and plug the device in again" + orJoin);
    } else if (!facts.ruleFound.empty()) {
        // The rule opens the port to the user at the seat only (uaccess), not to one over SSH.
        AddAdvice(out, "The udev rule " + rule +
                           " is installed, but it gives access only to the user logged in at "
                           "the machine itself (not over SSH): log in there and plug the device in again" +
                           orJoin);
    } else if (!facts.ruleLookedIn.empty()) {
        AddAdvice(out, std::string("Install the package's udev rule (") + kInstallRule + ")" + orJoin);
    } else {
        AddAdvice(out, "Ask an administrator for access to " + Printable(port.node));
    }
}

void AdviseOpen(std::string& out, const DoctorFacts& facts, const DoctorPort& port) {
    const std::string node = Printable(port.node);
    switch (port.open) {
    case PortOpen::NotTried:
    case PortOpen::Opened: return;
    case PortOpen::Missing:
        if (port.node.empty()) {
            AddAdvice(out, "The port has no device node here: plug the device in again");
        } else if (port.nodeFacts) {
            AddAdvice(out, "No device answers behind " + node + ": plug the device in again");
        } else if (facts.naming == PortNaming::DeviceNodes) {
            AddAdvice(out, "Plug the device in again; if " + node +
                               " is still missing, the system made no node for it (dmesg may say why)");
        } else {
            AddAdvice(out,
                      "Plug the device in again; if the port still does not open, look at the device in Device "
                      "Manager");
        }
        return;
    case PortOpen::Denied: AdviseDenied(out, facts, port); return;
    case PortOpen::Busy:
        AddAdvice(out,
                  "Another program has the port open: close it (a terminal program, a second tolvane or "
                  "tolvane-flash) and try again");
        return;
    case PortOpen::NotADevice:
        AddAdvice(out, node + " is a file, not the device's node: remove it (sudo rm " + node +
                           ") and plug the device in again");
        return;
    case PortOpen::Failed: AddAdvice(out, "Plug the device in again and run tolvane-flash doctor once more"); return;
    }
}

// ModemManager opens new serial ports to look for a modem; on a port it has not been told
// to leave alone, that disturbs an update even when the port opens.
void AdviseModemManager(std::string& out, const DoctorFacts& facts, const DoctorPort& port) {
    if (facts.modemManagerRunning != true || port.modemManagerIgnores == true) return;
    const std::string stop = std::string(" stop ModemManager while updating (") + kStopModemManager + ")";
    if (facts.ruleFound.empty() || facts.ruleMasked) {
        AddAdvice(out, std::string("ModemManager is running and may probe this port during an update: install the "
                                   "package's udev rule (") +
                           kInstallRule + "), or" + stop);
    } else if (port.modemManagerIgnores == false) {
        AddAdvice(out,
                  "ModemManager is running and the udev rule was not applied to this port: plug the device in "
                  "again, or" +
                      stop);
    } else {
        AddAdvice(out,
                  "ModemManager is running and udev cannot say whether it leaves this port alone: if an update "
                  "fails," +
                      stop);
    }
}

std::string OpenText(const DoctorPort& port) {
    switch (port.open) {
    case PortOpen::NotTried: return "not tried";
    case PortOpen::Opened: return "yes";
    case PortOpen::Missing:
    case PortOpen::Denied:
    case PortOpen::Busy:
    case PortOpen::NotADevice:
    case PortOpen::Failed: break;
    }
    return "no (" + (port.openError.empty() ? std::string("no reason given") : Printable(port.openError)) + ")";
}

// "/dev/ttyS0  crw-rw---- root dialout" and what stat said, or the node alone.
std::string NodeText(const DoctorPort& port) {
    if (port.node.empty()) return "no device node";
    std::string text = Printable(port.node);
    if (port.nodeFacts) {
        text += "  " + ModeText(*port.nodeFacts) + " " + Printable(port.nodeFacts->owner) + " " +
                Printable(port.nodeFacts->group);
    } else if (!port.nodeError.empty()) {
        text += "  " + Printable(port.nodeError);
    }
    return text;
}

void ReportMakerPort(std::string& out, const DoctorFacts& facts, const DoctorPort& port) {
    out += "  " + Printable(port.label) + "\n";
    out += "    node: " + NodeText(port) + "\n";
    if (port.accessAllowed) {
        out += std::string("    permissions: this user ") + (*port.accessAllowed ? "may" : "may not") +
               " read and write\n";
    }
    out += "    opens for reading and writing: " + OpenText(port) + "\n";
    if (facts.modemManagerRunning == true || port.modemManagerIgnores) {
        out += "    ModemManager: ";
        out += !port.modemManagerIgnores   ? "udev cannot say whether it leaves this port alone\n"
               : *port.modemManagerIgnores ? "told to leave this port alone (ID_MM_DEVICE_IGNORE)\n"
                                           : "not told to leave this port alone\n";
    }
    AdviseOpen(out, facts, port);
    AdviseModemManager(out, facts, port);
}

void ReportOtherPort(std::string& out, const DoctorPort& port) {
    out += "  " + Printable(port.label) + "  " + NodeText(port);
    if (port.accessAllowed) out += *port.accessAllowed ? ", may read and write" : ", may not read and write";
    out += "\n";
}

std::string Join(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : ", ") + Printable(item);
    return out;
}

}  // namespace

std::vector<DoctorPort> DoctorPortsOf(const PortListing& all, const PortListing& maker) {
    std::vector<DoctorPort> ports;
    const auto known = [&](int comNumber) {
        return std::any_of(ports.begin(), ports.end(),
                           [&](const DoctorPort& port) { return port.comNumber == comNumber; });
    };
    const auto add = [&](const ListedPort& entry, bool isMaker) {
        DoctorPort port;
        port.comNumber = entry.comNumber;
        port.label = entry.label;
        port.node = entry.node;
        port.maker = isMaker;
        ports.push_back(std::move(port));
    };
    // The maker's ports in the filtered list's order, the order the flasher picks from, under
    // the full list's more telling label where it has the port.
    for (const ListedPort& entry : maker.entries) {
        if (entry.comNumber == 0 || known(entry.comNumber)) continue;
        const auto full = std::find_if(all.entries.begin(), all.entries.end(),
                                       [&](const ListedPort& other) { return other.comNumber == entry.comNumber; });
        add(full != all.entries.end() ? *full : entry, true);
    }
    for (const ListedPort& entry : all.entries) {
        if (entry.comNumber != 0 && !known(entry.comNumber)) add(entry, false);
    }
    return ports;
}

void NoteOpen(DoctorPort& port, const OpenError& error) {
    switch (error.kind) {
    case SerialFailure::None: port.open = PortOpen::Opened; break;
    case SerialFailure::NoSuchPort: port.open = PortOpen::Missing; break;
    case SerialFailure::PermissionDenied: port.open = PortOpen::Denied; break;
    case SerialFailure::Busy: port.open = PortOpen::Busy; break;
    case SerialFailure::NotSerial: port.open = PortOpen::NotADevice; break;
    case SerialFailure::SettingsRefused:
    case SerialFailure::Other: port.open = PortOpen::Failed; break;
    }
    if (port.open == PortOpen::Opened) {
        port.openError.clear();
        return;
    }
    // The report names the port itself; the reason is what follows its name.
    const std::string prefix = port.node + ": ";
    port.openError = error.text.rfind(prefix, 0) == 0 ? error.text.substr(prefix.size()) : error.text;
    if (port.openError.empty()) port.openError = "no reason given";
}

DoctorReport BuildDoctorReport(const DoctorFacts& facts) {
    DoctorReport report;
    std::string& out = report.text;
    if (!facts.user.empty()) {
        out += "User: " + Printable(facts.user);
        if (!facts.groups.empty()) out += ", groups: " + Join(facts.groups);
        out += "\n";
    }
    if (!facts.ruleLookedIn.empty()) {
        out += std::string("udev rule ") + DOCTOR_RULE_NAME + ": ";
        if (facts.ruleFound.empty()) {
            out += "not installed (looked in " + Join(facts.ruleLookedIn) + ")\n";
        } else {
            out += Printable(facts.ruleFound) + (facts.ruleMasked ? " switches it off (a link to /dev/null)\n" : "\n");
        }
    }
    if (facts.modemManagerRunning) {
        out += std::string("ModemManager: ") + (*facts.modemManagerRunning ? "running" : "not running") + "\n";
    }
    if (!out.empty()) out += "\n";

    std::vector<const DoctorPort*> makerPorts;
    std::vector<const DoctorPort*> otherPorts;
    for (const DoctorPort& port : facts.ports) (port.maker ? makerPorts : otherPorts).push_back(&port);

    if (makerPorts.empty()) {
        out += "Quarnel ports: none found\n";
        report.advice.emplace_back(
            "Plug the device in, with a cable that carries data; tolvane-flash --list --all shows every port the "
            "system sees");
        AddAdvice(out, report.advice.back(), "  ");
    } else {
        out += "Quarnel ports:\n";
        for (const DoctorPort* port : makerPorts) ReportMakerPort(out, facts, *port);
    }
    if (!otherPorts.empty()) {
        out += "Other serial ports:\n";
        for (const DoctorPort* port : otherPorts) ReportOtherPort(out, *port);
    }

    out += "\n";
    const auto usable =
        std::find_if(makerPorts.begin(), makerPorts.end(), [](const DoctorPort* p) { return Usable(*p); });
    if (usable == makerPorts.end()) {
        out += "Not ready: no Quarnel port opens for reading and writing.\n";
        report.exitCode = 1;
        return report;
    }
    out += "Ready: " + Printable((*usable)->label) + " opens for reading and writing.\n";
    report.readyPort = (*usable)->label;
    // Without --port the flasher takes the first maker port, which may be one that does not open.
    if (usable != makerPorts.begin()) {
        report.advice.push_back("Without --port, tolvane-flash takes " + Printable(makerPorts.front()->label) +
                                ": give --port " + Printable((*usable)->node));
        out += report.advice.back() + "\n";
    }
    report.exitCode = 0;
    return report;
}

std::vector<std::string> DoctorPortAdvice(const DoctorFacts& facts, const DoctorPort& port) {
    if (!port.maker) return {};
    std::string text;
    AdviseOpen(text, facts, port);
    AdviseModemManager(text, facts, port);
    std::vector<std::string> advice;
    constexpr std::string_view kLead = "    -> ";
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\n', start);
        std::string_view line(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
        if (line.substr(0, kLead.size()) == kLead) line.remove_prefix(kLead.size());
        advice.emplace_back(line);
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return advice;
}

}  // namespace tolvane::cli

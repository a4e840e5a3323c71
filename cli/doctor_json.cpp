#include "cli/doctor_json.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace tolvane::cli {

namespace {

using nlohmann::json;

json OrNull(const std::optional<bool>& value) { return value ? json(*value) : json(nullptr); }

json OrNull(const std::string& value) { return value.empty() ? json(nullptr) : json(value); }

const char* OpensText(PortOpen open) {
    switch (open) {
    case PortOpen::NotTried: return "not tried";
    case PortOpen::Opened: return "yes";
    case PortOpen::Missing: return "missing";
    case PortOpen::Denied: return "denied";
    case PortOpen::Busy: return "busy";
    case PortOpen::NotADevice: return "not a device";
    case PortOpen::Failed: return "failed";
    }
    return "failed";
}

json PortJson(const DoctorFacts& facts, const DoctorPort& port) {
    json node = json::object();
    node["path"] = OrNull(port.node);
    if (port.nodeFacts) {
        node["character_device"] = port.nodeFacts->characterDevice;
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(port.nodeFacts->permissions & 07777u));
        node["mode"] = mode;  // octal, as chmod takes it
        node["owner"] = port.nodeFacts->owner;
        node["group"] = port.nodeFacts->group;
    }
    node["error"] = OrNull(port.nodeError);
    return {
        {"com", port.comNumber},
        {"label", port.label},
        {"quarnel", port.maker},
        {"node", node},
        {"may_read_write", OrNull(port.accessAllowed)},
        {"opens", OpensText(port.open)},
        {"open_error", OrNull(port.openError)},
        {"modem_manager_ignores", OrNull(port.modemManagerIgnores)},
        {"advice", DoctorPortAdvice(facts, port)},
    };
}

}  // namespace

std::string DoctorReportJson(const DoctorFacts& facts) {
    const DoctorReport report = BuildDoctorReport(facts);
    json ports = json::array();
    for (const DoctorPort& port : facts.ports) ports.push_back(PortJson(facts, port));
    json out = {
        {"ready", report.exitCode == 0},
        {"ready_port", OrNull(report.readyPort)},
        {"user", OrNull(facts.user)},
        {"groups", facts.groups},
        {"udev_rule",
         {{"name", DOCTOR_RULE_NAME},
          {"found", OrNull(facts.ruleFound)},
          {"masked", facts.ruleMasked},
          {"looked_in", facts.ruleLookedIn}}},
        {"modem_manager_running", OrNull(facts.modemManagerRunning)},
        {"ports", ports},
        {"advice", report.advice},
    };
    // Text from devices and the system's databases is escaped, never raw (control characters
    // as \u00XX); bytes that are not UTF-8 become U+FFFD.
    return out.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace tolvane::cli

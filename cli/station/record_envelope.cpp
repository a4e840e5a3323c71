#include "cli/station/record_envelope.h"

#include <nlohmann/json.hpp>
#include <random>

namespace tolvane::cli {

std::optional<std::string> RecordEnvelope::Wrap(std::string_view line) {
    const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_object() || line.empty() || line.front() != '{') return std::nullopt;
    const std::string event = record.value("event", std::string());
    const std::string port =
        record.contains("port") && record["port"].is_string() ? record["port"].get<std::string>() : std::string();
    uint64_t unit = 0;
    if (event == "start" || !m_unitOfPort.contains(port)) {
        unit = ++m_units;
        m_unitOfPort[port] = unit;
    } else {
        unit = m_unitOfPort[port];
    }
    if (event == "result") m_unitOfPort.erase(port);
    const std::string prefix = m_station + ":" + m_run + ":";
    std::string text = "{\"record_id\":" + nlohmann::json(prefix + std::to_string(++m_records)).dump() +
                       ",\"station\":" + nlohmann::json(m_station).dump() +
                       ",\"unit_id\":" + nlohmann::json(prefix + "u" + std::to_string(unit)).dump();
    // The station's lines are objects with fields: theirs follow after a comma.
    text += ",";
    text += line.substr(1);
    return text;
}

std::string OnlineStatus(const PresenceFacts& facts) {
    // A --watch --latest station has no one package: each unit's records name the one it got.
    nlohmann::ordered_json package = nullptr;
    if (!facts.sha256.empty()) package = {{"file", facts.file}, {"size", facts.size}, {"sha256", facts.sha256}};
    nlohmann::ordered_json status = {{"state", "online"},    {"station", facts.station}, {"run", facts.run},
                                     {"since", facts.since}, {"version", facts.version}, {"package", package}};
    return status.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string OfflineStatus(const PresenceFacts& facts, const std::string& reason) {
    nlohmann::ordered_json status = {{"state", "offline"},
                                     {"station", facts.station},
                                     {"run", facts.run},
                                     {"since", facts.since},
                                     {"reason", reason}};
    return status.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string NewRunId() {
    std::random_device source;
    const uint64_t value = (static_cast<uint64_t>(source()) << 32) ^ source();
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text(16, '0');
    for (int i = 0; i < 16; ++i) text[15 - i] = kHex[(value >> (4 * i)) & 0xf];
    return text;
}

}  // namespace tolvane::cli

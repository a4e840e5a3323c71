// What a station publishes: each record line with who wrote it and an id of its own, and the
// station's presence. docs/factory.md gives the payloads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::cli {

// Turns record lines into published records. A record's id, "<station>:<run>:<n>", is unique
// across stations and restarts: the run is a random 64-bit number drawn when the flasher
// starts, n counts the records of that run from 1. A unit's id, "<station>:<run>:u<n>", ties
// its start, device and result records together.
class RecordEnvelope {
public:
    RecordEnvelope(std::string station, std::string run) : m_station(std::move(station)), m_run(std::move(run)) {}

    // The line with "record_id", "station" and "unit_id" in front of its own fields; nothing
    // when the line is not a JSON object (the station writes none such).
    std::optional<std::string> Wrap(std::string_view line);

    const std::string& Station() const { return m_station; }
    const std::string& Run() const { return m_run; }

private:
    std::string m_station;
    std::string m_run;
    uint64_t m_records = 0;
    uint64_t m_units = 0;
    std::map<std::string, uint64_t> m_unitOfPort;  // the unit each port is on
};

struct PresenceFacts {
    std::string station;
    std::string run;
    std::string since;  // when this run went online, as an event time
    std::string version;
    std::string file;
    uint64_t size = 0;
    std::string sha256;
};

// The retained status: "online" with the version and the package; "offline" as the broker's
// last will (reason "connection lost") or said on the way out (reason "stopped").
std::string OnlineStatus(const PresenceFacts& facts);
std::string OfflineStatus(const PresenceFacts& facts, const std::string& reason);

// 16 random hex digits from the system's source of randomness.
std::string NewRunId();

}  // namespace tolvane::cli

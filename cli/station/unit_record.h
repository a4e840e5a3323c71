// What the flasher records of each unit it updates: with --json, JSON Lines on standard
// output (docs/json-events.md); with --log FILE, every unit's result line appended to FILE.
// Every port's run reports here, from the flasher's main thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "cli/station/file_digest.h"
#include "cli/station/record_forward.h"
#include "cli/station/record_log.h"
#include "cli/station/station_events.h"
#include "update/worker_host.h"

namespace tolvane::cli {

class UnitRecord {
public:
    // `json`: where JSON Lines go, or nothing without --json. `log`: the record log, or nothing.
    // `digest`: the package's size and SHA-256, taken once before any device was touched.
    UnitRecord(FILE* json, std::unique_ptr<RecordLog> log, std::string file, FileDigest digest)
        : m_json(json), m_log(std::move(log)), m_file(std::move(file)), m_digest(std::move(digest)) {}

    // Who signed the package, as judged before any port was opened; nothing: unsigned.
    void SetSignature(std::optional<SignatureFacts> signature) { m_signature = std::move(signature); }

    // Where the start, device and result lines go besides (--publish); nothing: nowhere.
    void SetForward(RecordForward* forward) { m_forward = forward; }

    // The release a --latest run chose; nothing: a FILE named on the command line.
    void SetRelease(std::optional<ReleaseFacts> release) { m_release = std::move(release); }
    // The package of the units started from now on (--watch --latest: one per device variant).
    void SetPackage(std::string file, FileDigest digest, std::optional<SignatureFacts> signature,
                    std::optional<ReleaseFacts> release) {
        m_file = std::move(file);
        m_digest = std::move(digest);
        m_signature = std::move(signature);
        m_release = std::move(release);
    }

    bool Active() const { return m_json != nullptr || m_log != nullptr || m_forward != nullptr; }

    // A unit's update starts on `port`; `usbSerial` and `location` as the port list names them.
    void Start(const std::string& port, const std::string& usbSerial, const std::string& location);
    // As the run goes: the device line once the device has identified itself, progress lines as
    // often as the rule of the page allows.
    void Follow(const std::string& port, std::optional<uint8_t> variant, const ProgressReport& progress,
                uint64_t nowMs);
    // The unit's one result. `stoppedCode`: the stop's exit status for a run stopped without a
    // result. False, with the reason in `error`, when the record log did not take the line.
    bool Result(const std::string& port, std::optional<int32_t> code, int stoppedCode, uint64_t elapsedMs,
                const ProgressReport& progress, std::optional<std::string> cause, std::string& error);
    // The package was refused before any port was chosen: one result line with an empty port.
    bool PackageRefused(int32_t code, const std::string& cause, std::string& error);

private:
    struct Unit {
        std::optional<std::string> usbSerial;
        std::optional<std::string> location;
        bool deviceWritten = false;
        ProgressGate gate;
        // The package this unit was started on (under --watch --latest the record's package
        // changes with each variant while earlier units still run).
        std::string sha256;
        std::optional<SignatureFacts> signature;
        std::optional<ReleaseFacts> release;
    };
    void Write(const std::string& line);
    // Into the forward; false, with the reason in `error`, when it could not keep the line.
    bool Forward(const std::string& line, std::string& error);

    FILE* m_json;
    std::unique_ptr<RecordLog> m_log;
    std::string m_file;
    FileDigest m_digest;
    std::optional<SignatureFacts> m_signature;
    RecordForward* m_forward = nullptr;
    std::optional<ReleaseFacts> m_release;
    std::map<std::string, Unit> m_units;
};

}  // namespace tolvane::cli

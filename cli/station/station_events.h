// The flasher's machine-readable record: one JSON object per line (JSON Lines) for each thing
// a production line wants to know about a unit. docs/json-events.md describes every event;
// a unit test holds that document and these builders to the same fields.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::cli {

// The "schema" of every line. It stays while fields are only added; removing, renaming or
// changing the meaning or type of a field takes the next number.
inline constexpr int EVENT_SCHEMA = 1;

// The "text" of a result whose run was stopped (Ctrl-C or a request to end).
inline constexpr const char* STOPPED_TEXT = "Stopped";

// UTC to the millisecond: an event's "time".
using EventTime = std::chrono::sys_time<std::chrono::milliseconds>;

EventTime EventTimeNow();

// ISO 8601 in UTC with milliseconds: "2024-05-01T12:34:56.789Z".
std::string FormatEventTime(EventTime time);

// The package's signature as the flasher judged it before any port was opened: nothing for
// an unsigned package.
struct SignatureFacts {
    std::string signer;  // the trusted key's name
    std::string keyId;   // 16 hex digits
    std::string version;
    std::vector<uint8_t> variants;
    std::string signedOn;  // YYYY-MM-DD
};

// The release a --latest run chose from the catalogue.
struct ReleaseFacts {
    std::string version;
    std::string channel;
    uint64_t catalogueVersion = 0;
};

struct StartFacts {
    std::string port;    // as given on the command line
    std::string file;    // the package's path, as given
    uint64_t size = 0;   // bytes of the file the digest was taken over
    std::string sha256;  // lowercase hex
    std::optional<SignatureFacts> signature{};
    std::optional<ReleaseFacts> release{};  // nothing: a FILE named on the command line
};

struct DeviceFacts {
    std::string port;
    uint32_t variant = 0;                  // the variant byte of the device's identity reply
    std::optional<std::string> usbSerial;  // nothing: null in the line
    std::optional<std::string> location;
};

struct ProgressFacts {
    std::string port;
    int percent = 0;     // taken into 0..100
    uint64_t bytes = 0;  // image bytes the device acknowledged
    uint64_t total = 0;  // the image's size
};

struct UnitResult {
    std::string port;
    // The worker's UpdateResult; for a stopped run the flasher's exit status (130 or 143).
    int32_t code = 0;
    bool stopped = false;    // ended by Ctrl-C or a request to end: the text is STOPPED_TEXT
    uint64_t elapsedMs = 0;  // written as seconds
    uint64_t bytesSent = 0;  // image bytes the device acknowledged
    std::optional<std::string> usbSerial;
    std::optional<std::string> location;
    // Why a failed run failed, where the flasher knows more than the result text says.
    std::optional<std::string> cause{};
    // The package the unit was sent (or that was refused): its SHA-256 and who signed it, so
    // the record log alone says which package each unit got.
    std::optional<std::string> sha256{};
    std::optional<SignatureFacts> signature{};
    std::optional<ReleaseFacts> release{};  // the catalogue's release it was (--latest)
};

// Each builder gives one line without its line break. Strings from outside may hold any
// bytes: control characters are escaped and bytes that are not UTF-8 become U+FFFD, so
// the line is always valid UTF-8 JSON and never contains a raw line break.
std::string StartLine(EventTime time, const StartFacts& facts);
std::string DeviceLine(EventTime time, const DeviceFacts& facts);
std::string ProgressLine(EventTime time, const ProgressFacts& facts);
// The text is ResultText(code), or STOPPED_TEXT for a stopped run.
std::string ResultLine(EventTime time, const UnitResult& result);

inline constexpr uint64_t PROGRESS_INTERVAL_MS = 250;

// Says when a progress event is due, so a fast run does not flood the line and a slow one
// does not repeat itself: the first report is due; after it a report is due only once the
// percent has grown by at least 1 AND at least PROGRESS_INTERVAL_MS have passed since the
// last due one; 100 is due the first time it comes, whatever the time. One gate per run.
class ProgressGate {
public:
    // `nowMs` is a steady millisecond count (Clock::GetTickCount64). A true answer counts as
    // emitted.
    bool Due(int percent, uint64_t nowMs);

private:
    bool m_any = false;
    int m_lastPercent = 0;
    uint64_t m_lastMs = 0;
};

}  // namespace tolvane::cli

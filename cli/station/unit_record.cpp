#include "cli/station/unit_record.h"

namespace tolvane::cli {

namespace {

std::optional<std::string> Known(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

void UnitRecord::Write(const std::string& line) {
    if (m_json == nullptr) return;
    std::fputs((line + "\n").c_str(), m_json);
    std::fflush(m_json);
}

bool UnitRecord::Forward(const std::string& line, std::string& error) {
    if (m_forward == nullptr || m_forward->Keep(line, error)) return true;
    error = "cannot keep the record for publishing: " + error;
    return false;
}

void UnitRecord::Start(const std::string& port, const std::string& usbSerial, const std::string& location) {
    Unit& unit = m_units[port];
    unit = Unit{};
    unit.usbSerial = Known(usbSerial);
    unit.location = Known(location);
    unit.sha256 = m_digest.sha256;
    unit.signature = m_signature;
    unit.release = m_release;
    const std::string line =
        StartLine(EventTimeNow(), {port, m_file, m_digest.size, m_digest.sha256, m_signature, m_release});
    Write(line);
    std::string error;
    if (!Forward(line, error)) std::fprintf(stderr, "tolvane-flash: %s\n", error.c_str());
}

void UnitRecord::Follow(const std::string& port, std::optional<uint8_t> variant, const ProgressReport& progress,
                        uint64_t nowMs) {
    Unit& unit = m_units[port];
    if (variant && !unit.deviceWritten) {
        unit.deviceWritten = true;
        const std::string line = DeviceLine(EventTimeNow(), {port, *variant, unit.usbSerial, unit.location});
        Write(line);
        std::string error;
        if (!Forward(line, error)) std::fprintf(stderr, "tolvane-flash: %s\n", error.c_str());
    }
    if (progress.imageSize > 0 && unit.gate.Due(progress.position, nowMs)) {
        Write(ProgressLine(EventTimeNow(), {port, progress.position, progress.imageOffset, progress.imageSize}));
    }
}

bool UnitRecord::Result(const std::string& port, std::optional<int32_t> code, int stoppedCode, uint64_t elapsedMs,
                        const ProgressReport& progress, std::optional<std::string> cause, std::string& error) {
    const Unit& unit = m_units[port];
    UnitResult result;
    result.port = port;
    result.stopped = !code;
    result.code = code.value_or(stoppedCode);
    result.elapsedMs = elapsedMs;
    result.bytesSent = progress.imageOffset;
    result.usbSerial = unit.usbSerial;
    result.location = unit.location;
    result.cause = std::move(cause);
    // A unit never started (stopped at once) has no package of its own: the record's.
    const bool started = !unit.sha256.empty();
    result.sha256 = started ? unit.sha256 : m_digest.sha256;
    result.signature = started ? unit.signature : m_signature;
    result.release = started ? unit.release : m_release;
    const std::string line = ResultLine(EventTimeNow(), result);
    Write(line);
    const bool logged = m_log == nullptr || m_log->Append(line, error);
    std::string forwardError;
    if (!Forward(line, forwardError) && logged) {
        error = forwardError;
        return false;
    }
    return logged;
}

bool UnitRecord::PackageRefused(int32_t code, const std::string& cause, std::string& error) {
    UnitResult result;
    result.code = code;
    result.cause = cause;
    result.sha256 = m_digest.sha256;
    result.release = m_release;
    const std::string line = ResultLine(EventTimeNow(), result);
    Write(line);
    const bool logged = m_log == nullptr || m_log->Append(line, error);
    std::string forwardError;
    if (!Forward(line, forwardError)) std::fprintf(stderr, "tolvane-flash: %s\n", forwardError.c_str());
    return logged;
}

}  // namespace tolvane::cli

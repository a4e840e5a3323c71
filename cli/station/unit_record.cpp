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

void UnitRecord::Start(const std::string& port, const std::string& usbSerial, const std::string& location) {
    Unit& unit = m_units[port];
    unit = Unit{};
    unit.usbSerial = Known(usbSerial);
    unit.location = Known(location);
    Write(StartLine(EventTimeNow(), {port, m_file, m_digest.size, m_digest.sha256, m_signature}));
}

void UnitRecord::Follow(const std::string& port, std::optional<uint8_t> variant, const ProgressReport& progress,
                        uint64_t nowMs) {
    Unit& unit = m_units[port];
    if (variant && !unit.deviceWritten) {
        unit.deviceWritten = true;
        Write(DeviceLine(EventTimeNow(), {port, *variant, unit.usbSerial, unit.location}));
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
    result.sha256 = m_digest.sha256;
    result.signature = m_signature;
    const std::string line = ResultLine(EventTimeNow(), result);
    Write(line);
    return m_log == nullptr || m_log->Append(line, error);
}

bool UnitRecord::PackageRefused(int32_t code, const std::string& cause, std::string& error) {
    UnitResult result;
    result.code = code;
    result.cause = cause;
    result.sha256 = m_digest.sha256;
    const std::string line = ResultLine(EventTimeNow(), result);
    Write(line);
    return m_log == nullptr || m_log->Append(line, error);
}

}  // namespace tolvane::cli

#include "cli/station/station_events.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "update/update_result.h"

namespace tolvane::cli {

namespace {

// Keeps the fields in the order written, so "event" leads every line for a person reading it.
using Line = nlohmann::ordered_json;

Line Begin(const char* event, EventTime time) {
    Line line;
    line["event"] = event;
    line["schema"] = EVENT_SCHEMA;
    line["time"] = FormatEventTime(time);
    return line;
}

Line TextOrNull(const std::optional<std::string>& text) { return text ? Line(*text) : Line(nullptr); }

std::string Finish(const Line& line) {
    // The default handler throws on bytes that are not UTF-8; a port name or USB string
    // from outside must not end the run.
    return line.dump(-1, ' ', false, Line::error_handler_t::replace);
}

}  // namespace

EventTime EventTimeNow() { return std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()); }

std::string FormatEventTime(EventTime time) {
    // Flooring, not truncating, keeps times before 1970 on the right day and second.
    const auto day = std::chrono::floor<std::chrono::days>(time);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss<std::chrono::milliseconds> clock{time - day};
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
    return text;
}

std::string StartLine(EventTime time, const StartFacts& facts) {
    Line line = Begin("start", time);
    line["port"] = facts.port;
    line["file"] = facts.file;
    line["size"] = facts.size;
    line["sha256"] = facts.sha256;
    const auto& signature = facts.signature;
    line["signature"] = signature ? "signed" : "unsigned";
    line["signer"] = signature ? Line(signature->signer) : Line(nullptr);
    line["key_id"] = signature ? Line(signature->keyId) : Line(nullptr);
    line["signed_version"] = signature ? Line(signature->version) : Line(nullptr);
    line["signed_variants"] = signature ? Line(signature->variants) : Line(nullptr);
    line["signed_on"] = signature ? Line(signature->signedOn) : Line(nullptr);
    const auto& release = facts.release;
    line["release"] = release ? Line(release->version) : Line(nullptr);
    line["channel"] = release ? Line(release->channel) : Line(nullptr);
    line["catalogue_version"] = release ? Line(release->catalogueVersion) : Line(nullptr);
    return Finish(line);
}

std::string DeviceLine(EventTime time, const DeviceFacts& facts) {
    Line line = Begin("device", time);
    line["port"] = facts.port;
    line["variant"] = facts.variant;
    line["usb_serial"] = TextOrNull(facts.usbSerial);
    line["location"] = TextOrNull(facts.location);
    return Finish(line);
}

std::string ProgressLine(EventTime time, const ProgressFacts& facts) {
    Line line = Begin("progress", time);
    line["port"] = facts.port;
    line["percent"] = std::clamp(facts.percent, 0, 100);
    line["bytes"] = facts.bytes;
    line["total"] = facts.total;
    return Finish(line);
}

std::string ResultLine(EventTime time, const UnitResult& result) {
    Line line = Begin("result", time);
    line["port"] = result.port;
    line["code"] = result.code;
    line["text"] = result.stopped ? std::string(STOPPED_TEXT) : std::string(ResultText(result.code));
    line["seconds"] = static_cast<double>(result.elapsedMs) / 1000.0;
    line["bytes_sent"] = result.bytesSent;
    line["usb_serial"] = TextOrNull(result.usbSerial);
    line["location"] = TextOrNull(result.location);
    line["cause"] = TextOrNull(result.cause);
    line["sha256"] = TextOrNull(result.sha256);
    line["signer"] = result.signature ? Line(result.signature->signer) : Line(nullptr);
    line["signed_version"] = result.signature ? Line(result.signature->version) : Line(nullptr);
    line["release"] = result.release ? Line(result.release->version) : Line(nullptr);
    return Finish(line);
}

bool ProgressGate::Due(int percent, uint64_t nowMs) {
    percent = std::clamp(percent, 0, 100);
    bool due = false;
    if (!m_any) {
        due = true;
    } else if (percent == 100) {
        due = m_lastPercent < 100;
    } else {
        due = percent > m_lastPercent && nowMs >= m_lastMs && nowMs - m_lastMs >= PROGRESS_INTERVAL_MS;
    }
    if (due) {
        m_any = true;
        m_lastPercent = percent;
        m_lastMs = nowMs;
    }
    return due;
}

}  // namespace tolvane::cli

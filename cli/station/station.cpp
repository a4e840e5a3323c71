#include "cli/station/station.h"

#include <algorithm>
#include <utility>

#include "update/update_result.h"

namespace tolvane::cli {

int ReportResult(FILE* out, int32_t code) {
    std::fprintf(out, "%s\n", std::string(ResultText(code)).c_str());
    std::fflush(out);
    return code;
}

void StationTally::Ended(int32_t code, uint32_t order) {
    if (code == UPDATE_SUCCESS) {
        ++m_passed;
        return;
    }
    ++m_failed;
    if (m_failed == 1 || (m_firstFailure == FirstFailure::InOrderGiven && order < m_failureOrder)) {
        m_failureCode = code;
        m_failureOrder = order;
    }
}

int StationTally::ExitStatus(int stopCode) const {
    if (m_stopped) return stopCode;
    if (m_failureCode != 0) return m_failureCode;
    return m_recordFailed ? EXIT_RECORD_FAILED : 0;
}

Station::Station(const FlashArguments& arguments, Clock& clock, FILE* human, UnitRecord& record,
                 std::shared_ptr<const FirmwarePackage> package, const SignaturePolicy& signatures,
                 std::function<int()> stopCode, FirstFailure firstFailure)
    : m_arguments(arguments),
      m_clock(clock),
      m_human(human),
      m_record(record),
      m_package(std::move(package)),
      m_signatures(signatures),
      m_stopCode(std::move(stopCode)),
      m_tally(firstFailure) {}

PortRun& Station::Start(const Target& target, std::shared_ptr<const FirmwarePackage> package) {
    m_record.Start(target.given, target.usbSerial, target.usbLocation);
    Unit unit;
    PortRun::Settings settings{package ? std::move(package) : m_package, m_signatures, m_arguments.allowMoreRegions};
    unit.run = std::make_unique<PortRun>(target.given, target.comNumber, settings, m_clock);
    unit.order = m_started++;
    m_units.push_back(std::move(unit));
    return *m_units.back().run;
}

std::vector<PortRun*> Station::Runs() const {
    std::vector<PortRun*> runs;
    for (const Unit& unit : m_units) runs.push_back(unit.run.get());
    return runs;
}

void Station::Release(const PortRun& run) {
    std::erase_if(m_units, [&](const Unit& unit) { return unit.run.get() == &run; });
}

void Station::Follow(PortRun& run) {
    m_record.Follow(run.Given(), run.Variant(), run.Progress(), m_clock.GetTickCount64());
}

void Station::Finish(PortRun& run) {
    Follow(run);
    const uint64_t end = run.Result() ? run.EndedMs() : m_clock.GetTickCount64();
    std::string error;
    if (!m_record.Result(run.Given(), run.Result(), m_stopCode(), end - run.StartedMs(), run.Progress(),
                         run.RecordedCause(m_arguments.firmware), error)) {
        std::fprintf(stderr, "tolvane-flash: %s\n", error.c_str());
        m_tally.RecordFailed();
    }
    if (!run.Result()) {
        m_tally.Stopped();
        return;
    }
    const auto unit = std::find_if(m_units.begin(), m_units.end(), [&](const Unit& u) { return u.run.get() == &run; });
    m_tally.Ended(*run.Result(), unit == m_units.end() ? m_started : unit->order);
}

std::string Station::StoppedAt(PortRun& run) {
    const ProgressReport progress = run.Progress();
    std::string text = std::string("Stopped at ") + StageName(run.LastRequest().stage);
    if (progress.imageSize > 0) {
        text += ", " + std::to_string(progress.imageOffset) + " of " + std::to_string(progress.imageSize) + " bytes";
    }
    return text;
}

}  // namespace tolvane::cli

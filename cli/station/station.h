// The units one run of the flasher updates, however it drives them (one port, several ports,
// watching for devices): their runs, the record of each, the passed/failed tally, and the exit
// status they add up to.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/flash_arguments.h"
#include "cli/station/port_run.h"
#include "cli/station/unit_record.h"
#include "update/clock.h"

namespace tolvane::cli {

// A port to update: as the person named it (or as the list shows it), its COM number, and
// what tells its device apart, where the list knows it.
struct Target {
    std::string given;
    int comNumber = 0;
    std::string usbSerial;
    std::string usbLocation;
};

// The result text on a line of its own; returns the code, which is the exit status.
int ReportResult(FILE* out, int32_t code);

// When several units fail, whose code is the exit status: the first in the order the ports
// were given, or the first to fail.
enum class FirstFailure { InOrderGiven, FirstToFail };

// The passed/failed tally of a station's units, and the exit status it adds up to.
class StationTally {
public:
    explicit StationTally(FirstFailure firstFailure) : m_firstFailure(firstFailure) {}

    // A unit ended with `code`; `order`: its place among the units, counted as they started.
    void Ended(int32_t code, uint32_t order);
    // A unit was cut short, or the station stopped before it had done what it was asked.
    void Stopped() { m_stopped = true; }
    // A unit's result could not be recorded.
    void RecordFailed() { m_recordFailed = true; }
    bool RecordKept() const { return !m_recordFailed; }

    uint32_t Passed() const { return m_passed; }
    uint32_t Failed() const { return m_failed; }

    // `stopCode` when stopped; else 0 when every unit passed, else the code of the first that
    // did not. A record that could not be kept turns a 0 into EXIT_RECORD_FAILED: a line must
    // not go on believing a record exists that does not.
    int ExitStatus(int stopCode) const;

private:
    FirstFailure m_firstFailure;
    uint32_t m_passed = 0;
    uint32_t m_failed = 0;
    bool m_stopped = false;
    bool m_recordFailed = false;
    int32_t m_failureCode = 0;  // the failure that decides the exit status
    uint32_t m_failureOrder = 0;
};

class Station {
public:
    // `stopCode`: nonzero once the flasher is asked to stop, the exit status for it.
    // `human`: where the lines for people go.
    // `package`: read once, the bytes every unit of the station is sent, for the whole shift
    // (nothing under --watch --latest, where each unit's Start names its variant's package).
    Station(const FlashArguments& arguments, Clock& clock, FILE* human, UnitRecord& record,
            std::shared_ptr<const FirmwarePackage> package, const SignaturePolicy& signatures,
            std::function<int()> stopCode, FirstFailure firstFailure);

    const FlashArguments& Arguments() const { return m_arguments; }
    Clock& TimeSource() const { return m_clock; }
    FILE* Human() const { return m_human; }
    int StopCode() const { return m_stopCode(); }

    // Starts the update of the target's unit; the station keeps the run until Release.
    // `package`: the package for this unit when it is not the station's (--watch --latest reads
    // one per device variant, once, and keeps it for the shift); nothing: the station's.
    PortRun& Start(const Target& target, std::shared_ptr<const FirmwarePackage> package = nullptr);
    // The record's package for the units started from now on (--watch --latest).
    void UsePackage(const std::string& file, const FileDigest& digest, std::optional<SignatureFacts> signature,
                    std::optional<ReleaseFacts> release) {
        m_record.SetPackage(file, digest, std::move(signature), std::move(release));
    }
    // A unit refused before its update started (no release for its device): counted as failed.
    void Refused(int32_t code) { m_tally.Ended(code, m_started++); }
    // The runs started and not released, in the order they started.
    std::vector<PortRun*> Runs() const;
    // Lets go of a finished run, so a station that watches all day does not keep every run.
    void Release(const PortRun& run);

    // What the run has reached, into the record.
    void Follow(PortRun& run);
    // The unit's one result (or where a stopped run had got to) into the record and the tally.
    // A record log that cannot take it is said at once.
    void Finish(PortRun& run);
    // The station was stopped before it had done what it was asked, though no run was cut short.
    void MarkStopped() { m_tally.Stopped(); }

    uint32_t Passed() const { return m_tally.Passed(); }
    uint32_t Failed() const { return m_tally.Failed(); }
    // False once a unit's result could not be recorded: a station then takes no more units, as
    // a unit updated with no record is the one failure a line cannot afford.
    bool TakesUnits() const { return m_tally.RecordKept(); }
    // The tally's exit status, with the stop's status for a stop.
    int ExitStatus() const { return m_tally.ExitStatus(m_stopCode()); }

    // Where a run that has no result had got to: "Stopped at STAGE[, N of M bytes]".
    static std::string StoppedAt(PortRun& run);

private:
    struct Unit {
        std::unique_ptr<PortRun> run;
        uint32_t order = 0;
    };

    const FlashArguments& m_arguments;
    Clock& m_clock;
    FILE* m_human;
    UnitRecord& m_record;
    std::shared_ptr<const FirmwarePackage> m_package;
    const SignaturePolicy& m_signatures;
    std::function<int()> m_stopCode;
    StationTally m_tally;
    std::vector<Unit> m_units;
    uint32_t m_started = 0;
};

}  // namespace tolvane::cli

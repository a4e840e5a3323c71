// What the update worker shares with the program that hosts it (the dialog, the flasher).
//
// No call here may wait for the host's user-interface thread: the host may itself be waiting
// for the worker to exit (closing the window), and a synchronous call across would deadlock.
// Progress and results therefore travel one way, through a queue the host drains in order, so
// a run's result always arrives after every progress position sent before it; the port list's
// selection is read from a snapshot the host keeps up to date. The package comes with the
// request: the host read it once, and the run sends those bytes and no others.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "serial/serial_channel.h"
#include "update/package.h"
#include "update/update_request.h"
#include "update/run_outcome.h"
#include "update/signature/package_signature.h"
#include "update/update_result.h"

namespace tolvane {

// The block both threads touch; who writes and reads each member is fixed.
struct WorkerShared {
    // Pending while the user wants an update, with the package to send. Raised and withdrawn
    // by the host (Update, Stop), cleared by the worker (finish) and the host (result); its
    // lock (m_requestLock) is its own.
    UpdateRequest m_updateRequested;
    // Written by the host when it shuts down; read by the worker at the end of each pass.
    std::atomic<int32_t> m_stopWorker{0};
    // Written by the worker as its last act.
    std::atomic<int32_t> m_workerExited{0};
    // COM number of the port chosen when the current run started (0: none). Written by the
    // worker, read by the host's device-change handling.
    std::atomic<int32_t> m_portNumber{0};
    // Variant byte from the last identity reply; kept across runs.
    std::atomic<uint8_t> m_deviceVariant{VARIANT_ANY};

    // The path text recorded for the chosen port: "COM7" below 10, "\\.\COM12" from 10 up,
    // empty with no port. It follows from m_portNumber alone, so it is derived, not stored.
    std::string PortPath() const;

    // The signature verdict on the package of the current or last run; nothing until a run has
    // read its package. Written by the worker before it posts that run's result, so a host
    // that has taken the result reads the verdict that goes with it.
    void RecordSignature(std::optional<SignatureVerdict> verdict);
    std::optional<SignatureVerdict> LastSignature() const;

    // The request the worker is on: the last one it wrote or tried in the current or last run
    // (None before a run's first). Written by the worker for every frame; a host shows it as
    // the stage a run is in.
    void RecordRequest(const SentRequest& request);
    SentRequest LastRequest() const;

private:
    mutable std::mutex m_reportLock;  // guards m_signature and m_request, nothing else
    std::optional<SignatureVerdict> m_signature;
    SentRequest m_request;
};

// Formats a COM number as the port path text above.
std::string FormatPortPath(int portNumber);

struct ProgressReport {
    int position = 0;          // 0..100, what the progress bar shows
    uint32_t imageOffset = 0;  // image bytes acknowledged so far
    uint32_t imageSize = 0;    // 0 while no image is loaded
};

class WorkerHost {
public:
    virtual ~WorkerHost() = default;
    virtual WorkerShared& Shared() = 0;
    // The port of the run; the worker opens, reads, writes and closes it.
    virtual SerialChannel& Port() = 0;
    // The port list's current selection: its entry data, or nothing when none is selected.
    virtual std::optional<uint32_t> SelectedPortData() = 0;
    // The keys trusted and whether a signature is required, for every run of this host. A host
    // that sets none trusts no key and requires nothing: unsigned packages pass, signed ones
    // are refused.
    virtual const SignaturePolicy& Signatures();
    // Queued for the host; must not wait for it.
    virtual void PostProgress(const ProgressReport& report) = 0;
    // The run's result with what the worker knows of why it ended.
    virtual void PostUpdateDone(const RunOutcome& outcome) = 0;
    // Whether m_stopWorker also ends the pauses between reopen tries after a refused verify.
    // The dialog waits them out (its close handshake allows for them); a flasher stopped with
    // Ctrl-C must not keep the person waiting up to nine seconds.
    virtual bool StopEndsReopenPauses() const { return false; }
    // Whether a package whose image for the device has more regions than one update sends
    // (MAX_REGIONS_PER_UPDATE) is sent anyway, as a person asked (tolvane-flash
    // --allow-more-regions). Otherwise it is refused before the device is asked to begin.
    virtual bool AllowsMoreRegions() const { return false; }
};

}  // namespace tolvane

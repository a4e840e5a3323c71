// Which status replies may still arrive for requests other than the one now waited for. The
// device answers in order, at most once per request; a stage reply says nothing about which
// request it answers, so a request resent after its time-out may be answered twice.
//  - Verify: as many replies as were owed (requests written less replies received) when the
//    first verify request went out are let pass; only a later reply is verify's answer.
//  - Begin, block, end: up to the number of extra copies of the request last answered are let
//    pass, for SPARE_WINDOW_MS after its last copy; a block reply naming the awaited frame
//    clears them.
// docs/departures.md gives the reasons and the costs.
#pragma once

#include <cstdint>

namespace tolvane {

// How long after a request's last copy a spare answer to it is still looked for.
inline constexpr uint64_t SPARE_WINDOW_MS = 2000;

class ReplyLedger {
public:
    // A run starts: nothing is owed.
    void StartRun() { *this = ReplyLedger{}; }

    // A status request (stage or block frame) was written whole at `now`.
    void RequestWritten(uint64_t now, bool verify);
    // A status reply of the right length arrived at `now`, before it is looked at.
    void ReplyArrived(uint64_t now);

    // In a begin, block or end wait: true (and counted) if the reply just arrived is taken as
    // a spare answer to an earlier request.
    bool TakeSpare();
    // In the verify wait: true (and counted) if the reply just arrived may answer an earlier
    // request rather than verify.
    bool TakeVerifySpare();

    // The reply was a refusal of the request waited for; it goes out again at once.
    void Refused();
    // The reply was accepted as the answer to the request waited for. `named`: it names that
    // request (a block reply of the awaited kind and address), so nothing earlier is pending.
    void Answered(bool named);

    uint32_t Owed() const { return m_owed; }
    uint32_t SparesAhead() const { return m_sparesAhead; }
    uint32_t VerifySpares() const { return m_verifySpares; }

private:
    uint32_t m_owed = 0;
    uint32_t m_copies = 0;  // copies of the request waited for, written and not answered
    uint64_t m_lastCopyTime = 0;
    uint32_t m_sparesAhead = 0;
    uint64_t m_sparesUntil = 0;
    bool m_verifyWritten = false;
    uint32_t m_verifySpares = 0;
};

}  // namespace tolvane

// Which status replies may still arrive for requests other than the one now waited for.
//
// The device answers requests in the order they were written, at most once each, and a reply
// to a stage request carries nothing that says which request it answers. A request resent
// after its time-out may therefore be answered twice: once late for the first copy, once for
// the resend. The first answer moves the update on; the second (the spare) arrives while the
// next request is waited for, ahead of that request's own answer, and must not be taken for it.
//
// Two counts are kept:
//  - Owed replies (exact): status requests written in the run less status replies received.
//    When the first verify request goes out, what is owed then can only be answers to earlier
//    requests; that many replies in the verify wait are taken as spares, whatever they say.
//    So "verified" is only ever read from a reply that can only answer a verify request. A
//    reply lost on the line stays owed: it costs one verify resend (one reply time-out).
//  - Spares ahead (for the other waits): the other copies of the request last answered. They
//    are given up SPARE_WINDOW_MS after the last copy was written, and a block reply that
//    names the frame waited for (its kind, and for data its echoed address) clears them, since
//    replies come in order. A lost reply can so cost at most one time-out there.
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

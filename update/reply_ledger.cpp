#include "update/reply_ledger.h"

namespace tolvane {

void ReplyLedger::RequestWritten(uint64_t now, bool verify) {
    if (verify && !m_verifyWritten) {
        m_verifyWritten = true;
        m_verifySpares = m_owed;
    }
    ++m_owed;
    ++m_copies;
    m_lastCopyTime = now;
}

void ReplyLedger::ReplyArrived(uint64_t now) {
    // More replies than requests (a straggler from before the run): nothing was owed.
    if (m_owed > 0) --m_owed;
    if (now > m_sparesUntil) m_sparesAhead = 0;
}

bool ReplyLedger::TakeSpare() {
    if (m_sparesAhead == 0) return false;
    --m_sparesAhead;
    return true;
}

bool ReplyLedger::TakeVerifySpare() {
    if (m_verifySpares == 0) return false;
    --m_verifySpares;
    return true;
}

void ReplyLedger::Refused() {
    if (m_copies > 0) --m_copies;
}

void ReplyLedger::Answered(bool named) {
    if (named) m_sparesAhead = 0;
    if (m_copies > 1) {
        m_sparesAhead += m_copies - 1;
        m_sparesUntil = m_lastCopyTime + SPARE_WINDOW_MS;
    }
    m_copies = 0;
}

}  // namespace tolvane

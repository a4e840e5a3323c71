#include "tools/simdev/line_schedule.h"

#include <algorithm>

namespace tolvane::sim {

namespace {
// Wire time of `count` bytes at `baud`, 10 bits a byte, in microseconds (rounded up).
uint64_t WireTime(size_t count, uint32_t baud) {
    // At 115200 baud one byte takes 86.8 us, which gives 87 here, while ByteTime rounds down to
    // 86.
    return baud ? (uint64_t{count} * 10'000'000ull + baud - 1) / baud : 0;
}
}  // namespace

bool LineSchedule::Chance(double rate) {
    // A zero rate draws no random number, so a disabled fault leaves the sequence for the others
    // unchanged.
    if (rate <= 0.0) return false;
    return std::uniform_real_distribution<double>(0.0, 1.0)(m_random) < rate;
}

void LineSchedule::Received(size_t count, uint64_t now) {
    // Bytes read while earlier ones are still arriving queue up behind them.
    m_receiveDoneAt = std::max(m_receiveDoneAt, now) + WireTime(count, m_faults.baud);
}

void LineSchedule::Queue(const std::vector<uint8_t>& reply, uint64_t now) {
    uint64_t at = std::max(now, m_receiveDoneAt) + m_faults.replyDelayUs;
    at = std::max(at, m_sendFreeAt);
    const uint64_t byteTime = ByteTime();
    for (size_t i = 0; i < reply.size(); ++i) {
        if (m_faults.split && i > 0 && Chance(0.05)) at += std::uniform_int_distribution<uint64_t>(200, 3000)(m_random);
        at += byteTime;
        m_pending.push_back(Pending{at, reply[i]});
    }
    m_sendFreeAt = at;
}

std::vector<uint8_t> LineSchedule::TakeDue(uint64_t now) {
    std::vector<uint8_t> out;
    while (!m_pending.empty() && m_pending.front().due <= now) {
        uint8_t byte = m_pending.front().byte;
        m_pending.pop_front();
        if (Chance(m_faults.dropRate)) continue;
        if (Chance(m_faults.corruptRate)) byte = static_cast<uint8_t>(byte ^ (1u << (m_random() % 8)));
        out.push_back(byte);
    }
    return out;
}

int64_t LineSchedule::WaitHint(uint64_t now) const {
    if (m_pending.empty()) return -1;
    const uint64_t due = m_pending.front().due;
    return due > now ? static_cast<int64_t>(due - now) : 0;
}

void LineSchedule::Clear() {
    m_pending.clear();
    // The random generator and the damage counters carry on across a clear.
    m_receiveDoneAt = 0;
    m_sendFreeAt = 0;
}

}  // namespace tolvane::sim

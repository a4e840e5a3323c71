#include "update/device/line_schedule.h"

#include <algorithm>

#include "update/frame_layout.h"

namespace tolvane::sim {

namespace {
// Wire time of `count` bytes at `baud`, 10 bits a byte, in microseconds (rounded up).
uint64_t WireTime(size_t count, uint32_t baud) {
    return baud ? (uint64_t{count} * 10'000'000ull + baud - 1) / baud : 0;
}
}  // namespace

bool LineSchedule::Chance(double rate) {
    if (rate <= 0.0) return false;
    return std::uniform_real_distribution<double>(0.0, 1.0)(m_random) < rate;
}

void LineSchedule::Received(size_t count, uint64_t now) {
    m_receiveDoneAt = std::max(m_receiveDoneAt, now) + WireTime(count, m_faults.baud);
}

uint64_t LineSchedule::Queue(const std::vector<uint8_t>& reply, uint64_t now, uint64_t extraUs) {
    uint64_t at = std::max(now, m_receiveDoneAt) + m_faults.replyDelayUs + extraUs;
    at = std::max(at, m_sendFreeAt);
    const uint64_t byteTime = ByteTime();
    for (size_t i = 0; i < reply.size(); ++i) {
        if (m_faults.split && i > 0 && Chance(0.05)) at += std::uniform_int_distribution<uint64_t>(200, 3000)(m_random);
        at += byteTime;
        m_pending.push_back(Pending{at, reply[i]});
    }
    m_sendFreeAt = at;
    return at;
}

std::vector<uint8_t> LineSchedule::TakeDue(uint64_t now) {
    std::vector<uint8_t> out;
    while (!m_pending.empty() && m_pending.front().due <= now) {
        uint8_t byte = m_pending.front().byte;
        m_pending.pop_front();
        if (Chance(m_faults.dropRate)) {
            ++m_dropped;
            continue;
        }
        if (Chance(m_faults.corruptRate)) {
            byte = static_cast<uint8_t>(byte ^ (1u << (m_random() % 8)));
            ++m_corrupted;
        }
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
    m_receiveDoneAt = 0;
    m_sendFreeAt = 0;
}

LineAudit::LineAudit() : m_sentBuffer(RECEIVE_CAPACITY), m_lineBuffer(RECEIVE_CAPACITY) {
    m_sentParser.SetBuffer(m_sentBuffer.data(), RECEIVE_CAPACITY);
    m_lineParser.SetBuffer(m_lineBuffer.data(), RECEIVE_CAPACITY);
    m_sentParser.SetHandler(
        [this](int type, const uint8_t* payload, uint16_t length) { m_sent.insert(Key(type, payload, length)); });
    m_lineParser.SetHandler([this](int type, const uint8_t* payload, uint16_t length) {
        ++m_frames;
        if (m_sent.count(Key(type, payload, length)) == 0) ++m_forged;
    });
}

std::string LineAudit::Key(int type, const uint8_t* payload, uint16_t length) {
    std::string key(1, static_cast<char>(type));
    key.append(reinterpret_cast<const char*>(payload), length);
    return key;
}

void LineAudit::Sent(const std::vector<uint8_t>& replies) {
    for (size_t done = 0; done < replies.size();) {
        const auto chunk = static_cast<uint16_t>(std::min<size_t>(replies.size() - done, 0xFFFF));
        m_sentParser.Feed(replies.data() + done, chunk);
        done += chunk;
    }
}

void LineAudit::Delivered(const uint8_t* bytes, size_t count) {
    for (size_t done = 0; done < count;) {
        const auto chunk = static_cast<uint16_t>(std::min<size_t>(count - done, 0xFFFF));
        m_lineParser.Feed(bytes + done, chunk);
        done += chunk;
    }
}

}  // namespace tolvane::sim

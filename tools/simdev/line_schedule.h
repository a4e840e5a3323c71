// When each byte of the device's replies goes out on the line, and what the line does to it.
// Times are in microseconds on any steady clock; the caller supplies "now".
#pragma once

#include <cstdint>
#include <deque>
#include <random>
#include <vector>

namespace tolvane::sim {

struct LineFaults {
    uint32_t baud = 0;          // 0: no pacing; otherwise 10 bits a byte, both directions
    uint32_t replyDelayUs = 0;  // extra wait before each reply
    double dropRate = 0.0;      // chance that a reply byte is lost
    double corruptRate = 0.0;   // chance that a reply byte is flipped
    bool split = false;         // replies arrive in pieces with short gaps between them
};

class LineSchedule {
public:
    LineSchedule(const LineFaults& faults, uint32_t seed) : m_faults(faults), m_random(seed) {}

    // Bytes from the updater arrived at `now`; with pacing they finish arriving later.
    void Received(size_t count, uint64_t now);
    // A reply produced after the request: scheduled once the request has fully arrived.
    void Queue(const std::vector<uint8_t>& reply, uint64_t now);
    // The bytes due by `now`, after drops and corruption.
    std::vector<uint8_t> TakeDue(uint64_t now);
    // Microseconds until the next byte is due, or -1 with nothing queued.
    int64_t WaitHint(uint64_t now) const;
    bool Idle() const { return m_pending.empty(); }
    void Clear();

private:
    uint64_t ByteTime() const { return m_faults.baud ? 10'000'000ull / m_faults.baud : 0; }
    bool Chance(double rate);

    LineFaults m_faults;
    std::mt19937 m_random;
    uint64_t m_receiveDoneAt = 0;  // when the last received byte has fully arrived
    uint64_t m_sendFreeAt = 0;     // when the line is free to send the next byte
    struct Pending {
        uint64_t due;
        uint8_t byte;
    };
    std::deque<Pending> m_pending;
};

}  // namespace tolvane::sim

// When each byte of the device's replies goes out on the line, and what the line does to it.
// Times are in microseconds on any steady clock; the caller supplies "now".
#pragma once

#include <cstdint>
#include <deque>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "update/frame_receiver.h"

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
    // A reply produced after the request: scheduled once the request has fully arrived, and
    // `extraUs` later still. Replies leave in order, so a late one holds up those after it.
    // Returns when the reply's last byte is due.
    uint64_t Queue(const std::vector<uint8_t>& reply, uint64_t now, uint64_t extraUs = 0);
    // The bytes due by `now`, after drops and corruption.
    std::vector<uint8_t> TakeDue(uint64_t now);
    // Microseconds until the next byte is due, or -1 with nothing queued.
    int64_t WaitHint(uint64_t now) const;
    bool Idle() const { return m_pending.empty(); }
    void Clear();

    // Reply bytes the line has lost or damaged so far.
    uint64_t Dropped() const { return m_dropped; }
    uint64_t Corrupted() const { return m_corrupted; }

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
    uint64_t m_dropped = 0;
    uint64_t m_corrupted = 0;
};

// Watches what a damaged line makes of the replies. It reads the bytes that actually went out
// the way the updater's receiver does and counts the frames that pass the checksum but were
// never sent: damage the 8-bit checksum cannot see, after which any outcome is possible.
class LineAudit {
public:
    LineAudit();
    LineAudit(const LineAudit&) = delete;
    LineAudit& operator=(const LineAudit&) = delete;

    // Reply frames as the device produced them.
    void Sent(const std::vector<uint8_t>& replies);
    // Bytes as they left on the line.
    void Delivered(const uint8_t* bytes, size_t count);

    uint32_t Frames() const { return m_frames; }
    uint32_t Forged() const { return m_forged; }

private:
    static std::string Key(int type, const uint8_t* payload, uint16_t length);

    FrameReceiver m_sentParser;
    FrameReceiver m_lineParser;
    std::vector<uint8_t> m_sentBuffer;
    std::vector<uint8_t> m_lineBuffer;
    std::set<std::string> m_sent;
    uint32_t m_frames = 0;
    uint32_t m_forged = 0;
};

}  // namespace tolvane::sim

// Moments of a run at which the window is closed, drawn from a seeded generator, and what
// closing at each may cost. Shared by the close tests on the fake line and on a real port.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <sstream>
#include <string>

#include "tests/app/threaded_bench.h"
#include "tests/worker/longest_pass.h"
#include "update/update_worker.h"

namespace tolvane::testing {

enum class Moment { Idle, OpeningPort, WaitIdentify, WaitBegin, Transfer, WaitEnd, WaitVerify, ReopenWait };
inline constexpr int kMomentCount = 8;

inline const char* MomentName(Moment moment) {
    static const char* const names[] = {"idle",     "opening the port", "waiting identify", "waiting begin",
                                        "transfer", "waiting end",      "waiting verify",   "reopen wait"};
    return names[static_cast<int>(moment)];
}

struct CloseMoment {
    Moment moment = Moment::Idle;
    // Held: the worker waits at the point until the stop flag is set, so the flag lands
    // exactly there. Loose: it goes on, and the flag comes `looseMicros` later.
    bool hold = true;
    int count = 1;            // which idle sleep, block frame or reopen pause
    int read = 1;             // which read after the frame was written
    bool deviceBack = false;  // after a verify restart, the port opens again on the third try
    uint32_t looseMicros = 0;

    std::string Describe() const {
        std::ostringstream out;
        out << MomentName(moment) << (hold ? ", held" : ", loose ") << (hold ? "" : std::to_string(looseMicros) + " us")
            << ", count " << count << ", read " << read << (deviceBack ? ", device comes back" : "");
        return out.str();
    }
};

// The run the moments are drawn for: its image's regions and data frames.
struct RunShape {
    int regions = 2;
    int dataFrames = 5;
    int maxRead = 4;  // reads certain to happen in each waiting state
    bool reopenCanComeBack = true;
};

inline CloseMoment DrawMoment(std::mt19937& rng, Moment moment, const RunShape& shape) {
    auto upTo = [&rng](int high) { return std::uniform_int_distribution<int>(1, high)(rng); };
    CloseMoment m;
    m.moment = moment;
    m.hold = upTo(2) == 1;
    m.looseMicros = static_cast<uint32_t>(upTo(400));
    m.read = upTo(shape.maxRead);
    switch (moment) {
    case Moment::Idle: m.count = upTo(10); break;
    case Moment::Transfer: m.count = upTo(shape.regions + shape.dataFrames); break;
    case Moment::ReopenWait:
        m.deviceBack = shape.reopenCanComeBack && upTo(2) == 1;
        m.count = upTo(m.deviceBack ? 3 : VERIFY_REOPEN_TRIES);
        break;
    default: break;
    }
    return m;
}

// The point of the run the moment names, as the bench sees the worker's calls.
inline std::function<bool(const HookPoint&)> GateFor(const CloseMoment& m, const RunShape& shape) {
    auto readAfter = [m](Request request, int count) {
        return [m, request, count](const HookPoint& p) {
            return p.hook == Hook::Read && p.lastRequest == request && p.requestCount == count &&
                   p.callsSinceWrite == m.read;
        };
    };
    switch (m.moment) {
    case Moment::Idle: return [m](const HookPoint& p) { return p.hook == Hook::IdleSleep && p.calls == m.count; };
    case Moment::OpeningPort: return [](const HookPoint& p) { return p.hook == Hook::Open && p.calls == 1; };
    case Moment::WaitIdentify: return readAfter(Request::Identify, 1);
    case Moment::WaitBegin: return readAfter(Request::Begin, 1);
    case Moment::Transfer:
        return m.count <= shape.regions ? readAfter(Request::Header, m.count)
                                        : readAfter(Request::Data, m.count - shape.regions);
    case Moment::WaitEnd: return readAfter(Request::End, 1);
    case Moment::WaitVerify: return readAfter(Request::Verify, 1);
    case Moment::ReopenWait:
        return [m](const HookPoint& p) { return p.hook == Hook::ReopenPause && p.calls == m.count; };
    }
    return nullptr;
}

// What the worker may still do once the flag is set: the rest of its pass, or one more pass,
// and never more fake time than the longest pass. Held moments are exact: the flag landed at
// a known point, so what follows is known too.
inline void ExpectBoundedAfterStop(const CloseMoment& m, const AfterStop& after) {
    EXPECT_LE(after.fakeMs, kLongestPassMs);
    EXPECT_LE(after.reads, 1);
    EXPECT_LE(after.writes, 1);
    EXPECT_LE(after.idleSleeps, 1);
    EXPECT_LE(after.reopenPauses, VERIFY_REOPEN_TRIES);
    EXPECT_LE(after.opens, VERIFY_REOPEN_TRIES);
    if (!m.hold) return;
    switch (m.moment) {
    case Moment::Idle:  // the flag came during the idle sleep: the pass ends there
        EXPECT_EQ(after.fakeMs, 0u);
        EXPECT_EQ(after.idleSleeps + after.reads + after.writes + after.opens, 0);
        break;
    case Moment::OpeningPort:  // the pass that opens the port goes straight to its end
        EXPECT_EQ(after.opens, 1);
        EXPECT_EQ(after.writes + after.reads + after.idleSleeps, 0);
        EXPECT_EQ(after.fakeMs, 0u);
        break;
    case Moment::ReopenWait:
        // The tries go on without a look at the flag: the rest of the pauses and opens.
        if (m.deviceBack) {
            EXPECT_EQ(after.reopenPauses, 3 - m.count);
            EXPECT_EQ(after.opens, 4 - m.count);
            EXPECT_EQ(after.writes, 1);  // the verify request again, in the same pass
            EXPECT_EQ(after.fakeMs, uint64_t(3 - m.count) * VERIFY_REOPEN_PAUSE_MS);
        } else {
            EXPECT_EQ(after.reopenPauses, VERIFY_REOPEN_TRIES - m.count);
            EXPECT_EQ(after.opens, VERIFY_REOPEN_TRIES + 1 - m.count);
            EXPECT_EQ(after.fakeMs, uint64_t(VERIFY_REOPEN_TRIES - m.count) * VERIFY_REOPEN_PAUSE_MS + IDLE_SLEEP_MS);
        }
        break;
    default:  // held before a read of a waiting state: that read, at most one frame
        EXPECT_EQ(after.reads, 1);
        EXPECT_EQ(after.reopenPauses + after.opens, 0);
        break;
    }
}

}  // namespace tolvane::testing

// A line and a clock for the dialog's real worker thread, with everything the worker does
// to them behind one lock, so a test on the user-interface thread can:
//   - set the stop flag at an exact point of fake time (StopWorker), and then count what the
//     worker still did: reads, frames, sleeps, opens and fake milliseconds;
//   - hold the worker at a chosen point of a run (ArmGate) until the stop flag is set, so the
//     window closes while the worker is known to be there.
// The line is either the fake line (with the simulated device behind it) or a real port.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "serial/serial_channel.h"
#include "tests/support/fake_line.h"
#include "update/device/device_model.h"
#include "update/clock.h"
#include "update/frame_receiver.h"
#include "update/worker_host.h"

namespace tolvane::testing {

// What a written frame asked for.
enum class Request { None, Identify, Begin, Header, Data, End, Verify };

enum class Hook { Open, Read, Write, IdleSleep, ReopenPause };

// Where the worker stands when it calls into the line or the clock.
struct HookPoint {
    Hook hook = Hook::Open;
    Request lastRequest = Request::None;  // the last frame written, before this call
    int requestCount = 0;                 // frames of that kind written so far
    int callsSinceWrite = 0;              // calls of this hook since that frame, this one included
    int calls = 0;                        // calls of this hook so far, this one included
};

// Counts of what the worker did after the stop flag was set.
struct AfterStop {
    uint64_t fakeMs = 0;
    int reads = 0;
    int writes = 0;
    int idleSleeps = 0;
    int reopenPauses = 0;
    int opens = 0;
};

class ThreadedBench {
public:
    // With no real port, the fake line carries the frames to the simulated device, which
    // answers each `replyDelayMs` after it was written.
    explicit ThreadedBench(SerialChannel* realPort = nullptr, uint32_t replyDelayMs = 0);

    FakeClock time;  // fake time; moved only under the lock
    FakeLine fake{time};
    sim::DeviceModel device{0x01, 1u << 20};

    // The worker's clock and port: hand these to the dialog.
    Clock& WorkerClock() { return m_clock; }
    SerialChannel& Port() { return m_line; }

    // Runs `action` under the lock (the device, the fake line and the counts are the worker's
    // while it runs).
    template <typename Action>
    auto Locked(Action action) {
        std::lock_guard<std::mutex> guard(m_lock);
        return action();
    }

    // The block whose stop flag StopWorker sets; before the worker starts.
    void Watch(WorkerShared& shared) { m_shared = &shared; }
    // The first hook point `pick` accepts becomes the gate. With `hold`, the worker waits there
    // until the stop flag is set.
    void ArmGate(std::function<bool(const HookPoint&)> pick, bool hold);
    // Lets a held worker go on without the stop flag.
    void ReleaseGate();
    // Waits until the worker has reached the gate, running `idle` (the event pump) between
    // looks. False if it did not within a generous minute, or once `giveUp` says so.
    bool WaitForGate(const std::function<void()>& idle, const std::function<bool()>& giveUp = nullptr);
    // Sets the stop flag and notes the fake time, with the worker's clock and line standing still.
    void StopWorker();
    AfterStop SinceStop();
    // Frames written so far, of one kind.
    int Requests(Request kind);

private:
    class LockedClock final : public Clock {
    public:
        explicit LockedClock(ThreadedBench& bench) : m_bench(bench) {}
        uint64_t GetTickCount64() override;
        void Sleep(uint32_t milliseconds) override;

    private:
        ThreadedBench& m_bench;
    };
    class LockedLine final : public SerialChannel {
    public:
        explicit LockedLine(ThreadedBench& bench) : m_bench(bench) {}
        bool Open(int portNumber) override;
        void Close() override;
        bool IsOpen() const override;
        uint32_t ReadAvailable(uint8_t* buffer) override;
        void DiscardInput() override;
        uint32_t WriteFrame(const uint8_t* bytes, uint32_t length, uint32_t waitMs) override;

    private:
        bool OpenNow(int portNumber);  // under the lock
        ThreadedBench& m_bench;
    };

    SerialChannel& Inner() { return m_realPort != nullptr ? *m_realPort : fake; }
    // Under the lock: counts the call; when it is a holding gate, returns the gate's number.
    int Arrive(Hook hook);
    // Without the lock: holds the worker at gate `gate` until the stop flag is set or that
    // gate is released.
    void Hold(int gate);

    std::mutex m_lock;
    std::condition_variable m_changed;
    SerialChannel* m_realPort;
    LockedClock m_clock{*this};
    LockedLine m_line{*this};
    WorkerShared* m_shared = nullptr;

    FrameReceiver m_parser;
    std::vector<uint8_t> m_parserBuffer = std::vector<uint8_t>(4096);
    std::vector<int> m_requestCounts = std::vector<int>(7, 0);
    Request m_lastRequest = Request::None;
    std::vector<int> m_calls = std::vector<int>(5, 0);
    std::vector<int> m_callsSinceWrite = std::vector<int>(5, 0);

    std::function<bool(const HookPoint&)> m_pick;
    bool m_hold = false;
    bool m_arrived = false;
    int m_gate = 0;          // number of the armed gate
    int m_releasedUpTo = 0;  // gates up to this number let their worker go
    bool m_stopped = false;
    uint64_t m_stopAt = 0;
    AfterStop m_after;
};

}  // namespace tolvane::testing

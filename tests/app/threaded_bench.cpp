#include "tests/app/threaded_bench.h"

#include <chrono>
#include <thread>

#include "update/frame_layout.h"
#include "update/update_worker.h"

namespace tolvane::testing {

namespace {

// An empty read or a sleep gives up the processor, so an idle worker lets the others run.
void Breathe() { std::this_thread::yield(); }
// Only a deadlock takes this long; every wait of these tests ends in milliseconds.
constexpr auto kDeadlockWatch = std::chrono::seconds(60);

Request Classify(int type, const uint8_t* payload, uint16_t length) {
    if (type == FRAME_REGION_HEADER) return Request::Header;
    if (type == FRAME_REGION_DATA) return Request::Data;
    if (type != FRAME_CONTROL || length == 0) return Request::None;
    if (payload[0] == CONTROL_IDENTIFY) return Request::Identify;
    if (payload[0] != CONTROL_STAGE || length < 2) return Request::None;
    switch (payload[1]) {
    case STAGE_BEGIN: return Request::Begin;
    case STAGE_END: return Request::End;
    case STAGE_VERIFY: return Request::Verify;
    default: return Request::None;
    }
}

}  // namespace

ThreadedBench::ThreadedBench(SerialChannel* realPort, uint32_t replyDelayMs) : m_realPort(realPort) {
    m_parser.SetBuffer(m_parserBuffer.data(), static_cast<uint16_t>(m_parserBuffer.size()));
    // Runs inside Feed, which WriteFrame calls with m_lock held, so it must not take the lock
    // itself. The since-write counts restart per complete frame, not per write call.
    m_parser.SetHandler([this](int type, const uint8_t* payload, uint16_t length) {
        const Request kind = Classify(type, payload, length);
        m_lastRequest = kind;
        ++m_requestCounts[static_cast<size_t>(kind)];
        for (int& count : m_callsSinceWrite) count = 0;
    });
    if (realPort == nullptr) fake.AttachDevice(device, replyDelayMs);
}

// Each arming gets a new number, so an earlier release cannot open this gate. The pick function is
// called with m_lock held and must not call back into the bench's locking methods.
void ThreadedBench::ArmGate(std::function<bool(const HookPoint&)> pick, bool hold) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_pick = std::move(pick);
    m_hold = hold;
    m_arrived = false;
    ++m_gate;
}

void ThreadedBench::ReleaseGate() {
    std::lock_guard<std::mutex> guard(m_lock);
    // Works before the worker arrives too: Hold then finds its gate number already released and
    // returns at once.
    m_releasedUpTo = m_gate;
    m_changed.notify_all();
}

bool ThreadedBench::WaitForGate(const std::function<void()>& idle, const std::function<bool()>& giveUp) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadlockWatch;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::unique_lock<std::mutex> guard(m_lock);
            if (m_changed.wait_for(guard, std::chrono::milliseconds(1), [this] { return m_arrived; })) return true;
        }
        // Called without the lock about once a millisecond, so the caller can pump events that the
        // worker may depend on.
        idle();
        if (giveUp && giveUp()) return false;
    }
    return false;
}

// Time, flag and stop request change under one lock, so a hooked call is counted either before or
// after the stop. The notification frees a held worker.
void ThreadedBench::StopWorker() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_stopAt = time.now.load();
    m_stopped = true;
    m_shared->m_stopWorker.store(1);
    m_changed.notify_all();
}

AfterStop ThreadedBench::SinceStop() {
    std::lock_guard<std::mutex> guard(m_lock);
    AfterStop after = m_after;
    after.fakeMs = m_stopped ? time.now.load() - m_stopAt : 0;
    return after;
}

int ThreadedBench::Requests(Request kind) {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_requestCounts[static_cast<size_t>(kind)];
}

// Expects m_lock to be held. Returns the gate number to wait at, or 0 to go on; a gate armed
// without hold reports its arrival and still returns 0. After the first match the gate stays quiet
// until it is armed again.
int ThreadedBench::Arrive(Hook hook) {
    const auto index = static_cast<size_t>(hook);
    ++m_calls[index];
    ++m_callsSinceWrite[index];
    if (!m_pick || m_arrived) return 0;
    HookPoint point;
    point.hook = hook;
    point.lastRequest = m_lastRequest;
    point.requestCount = m_requestCounts[static_cast<size_t>(m_lastRequest)];
    point.callsSinceWrite = m_callsSinceWrite[index];
    point.calls = m_calls[index];
    if (!m_pick(point)) return 0;
    m_arrived = true;
    m_changed.notify_all();
    return m_hold ? m_gate : 0;
}

// Must be called without m_lock. A stop ends the wait as well as a release does, and the watch
// time bounds it.
void ThreadedBench::Hold(int gate) {
    if (gate == 0) return;
    std::unique_lock<std::mutex> guard(m_lock);
    m_changed.wait_for(guard, kDeadlockWatch, [this, gate] { return m_stopped || m_releasedUpTo >= gate; });
}

uint64_t ThreadedBench::LockedClock::GetTickCount64() {
    std::lock_guard<std::mutex> guard(m_bench.m_lock);
    return m_bench.time.now.load();
}

void ThreadedBench::LockedClock::Sleep(uint32_t milliseconds) {
    const Hook hook = milliseconds == VERIFY_REOPEN_PAUSE_MS ? Hook::ReopenPause : Hook::IdleSleep;
    int gate = 0;
    {
        std::lock_guard<std::mutex> guard(m_bench.m_lock);
        m_bench.time.now += milliseconds;
        if (m_bench.m_stopped)
            ++(hook == Hook::ReopenPause ? m_bench.m_after.reopenPauses : m_bench.m_after.idleSleeps);
        gate = m_bench.Arrive(hook);
    }
    m_bench.Hold(gate);
    Breathe();
}

bool ThreadedBench::LockedLine::Open(int portNumber) {
    int gate = 0;
    {
        std::lock_guard<std::mutex> guard(m_bench.m_lock);
        gate = m_bench.Arrive(Hook::Open);
        // Without a hold the port is opened under the same lock as the arrival, so no stop can
        // fall between the two.
        if (gate == 0) return OpenNow(portNumber);
    }
    m_bench.Hold(gate);
    std::lock_guard<std::mutex> guard(m_bench.m_lock);
    return OpenNow(portNumber);
}

bool ThreadedBench::LockedLine::OpenNow(int portNumber) {
    if (m_bench.m_stopped) ++m_bench.m_after.opens;
    return m_bench.Inner().Open(portNumber);
}

void ThreadedBench::LockedLine::Close() {
    std::lock_guard<std::mutex> guard(m_bench.m_lock);
    m_bench.Inner().Close();
}

// Both ports answer this from an atomic flag, for any thread.
bool ThreadedBench::LockedLine::IsOpen() const { return m_bench.Inner().IsOpen(); }

void ThreadedBench::LockedLine::DiscardInput() {
    std::lock_guard<std::mutex> guard(m_bench.m_lock);
    m_bench.Inner().DiscardInput();
}

uint32_t ThreadedBench::LockedLine::ReadAvailable(uint8_t* buffer) {
    int gate = 0;
    {
        std::lock_guard<std::mutex> guard(m_bench.m_lock);
        gate = m_bench.Arrive(Hook::Read);
    }
    m_bench.Hold(gate);
    uint32_t count = 0;
    {
        std::lock_guard<std::mutex> guard(m_bench.m_lock);
        // Counted after the gate: a read held while the stop came does count as one after it.
        // Writes and held opens follow the same rule.
        if (m_bench.m_stopped) ++m_bench.m_after.reads;
        count = m_bench.Inner().ReadAvailable(buffer);
        // A real port waits in real time; the fake time moves by the read wait, as on the fake
        // line, so the worker's reply timeouts and pauses still run out.
        if (count == 0 && m_bench.m_realPort != nullptr) m_bench.time.now += SERIAL_READ_WAIT_MS;
    }
    if (count == 0) Breathe();
    return count;
}

uint32_t ThreadedBench::LockedLine::WriteFrame(const uint8_t* bytes, uint32_t length, uint32_t waitMs) {
    int gate = 0;
    {
        std::lock_guard<std::mutex> guard(m_bench.m_lock);
        gate = m_bench.Arrive(Hook::Write);
    }
    m_bench.Hold(gate);
    std::lock_guard<std::mutex> guard(m_bench.m_lock);
    if (m_bench.m_stopped) ++m_bench.m_after.writes;
    const uint32_t written = m_bench.Inner().WriteFrame(bytes, length, waitMs);
    // Just the bytes the port accepted are parsed. As this follows the gate, a Write hook still
    // sees the previous request as the last one.
    m_bench.m_parser.Feed(bytes, static_cast<uint16_t>(written));
    return written;
}

}  // namespace tolvane::testing

// A serial line and a clock for driving the update worker pass by pass, without real time:
// reading an empty line advances the clock by the read wait, sleeping advances it by the
// sleep. Frames the worker writes are recorded and handed to a device script, whose replies
// arrive after a delay of the script's choosing.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "serial/serial_channel.h"
#include "update/device/device_model.h"
#include "update/clock.h"
#include "update/firmware_package.h"
#include "update/frame_receiver.h"
#include "update/host_mailbox.h"
#include "update/update_worker.h"

namespace tolvane::testing {

class FakeClock final : public Clock {
public:
    std::atomic<uint64_t> now{100'000};  // arbitrary start, well above zero
    // When the worker runs on a thread of its own, each sleep also gives up the processor
    // for this long, so an idle worker does not spin.
    std::atomic<uint32_t> realSleepMicros{0};

    uint64_t GetTickCount64() override { return now.load(); }
    void Sleep(uint32_t milliseconds) override;
};

struct WrittenFrame {
    uint64_t time = 0;
    uint8_t sequence = 0;
    int type = 0;
    std::vector<uint8_t> payload;

    bool IsControl(uint8_t opcode) const { return type == 2 && !payload.empty() && payload[0] == opcode; }
    bool IsStage(uint8_t stage) const { return IsControl(0x02) && payload.size() == 2 && payload[1] == stage; }
    uint32_t DataAddress() const;
    uint32_t DataLength() const;
};

class FakeLine final : public SerialChannel {
public:
    using Script = std::function<void(const WrittenFrame&, FakeLine&)>;

    explicit FakeLine(FakeClock& clock);

    // Called for every whole frame the worker writes.
    void SetScript(Script script) { m_script = std::move(script); }
    // Replies to every frame with what the simulated device answers.
    void AttachDevice(sim::DeviceModel& device, uint32_t replyDelayMs = 0);
    // Queues bytes that arrive `delayMs` from now.
    void Reply(const std::vector<uint8_t>& bytes, uint32_t delayMs = 0);
    void ReplyFrame(uint8_t type, const std::vector<uint8_t>& payload, uint32_t delayMs = 0);

    // Open succeeds only while this returns true (default: always, for any number but 0).
    std::function<bool(int number)> openable;
    // Each write takes at most this many bytes.
    uint32_t writeLimit = UINT32_MAX;
    // Replies leave in the order they were queued, as from a device that answers in order: a
    // late one holds up those queued after it, which then follow it 2 ms apart.
    bool repliesInOrder = false;
    // Once set, the line is one whose device went away: reads find nothing, writes take
    // nothing, and LineFailure() says why.
    std::optional<LineError> failure;

    const std::vector<WrittenFrame>& Frames() const { return m_frames; }
    int OpenCalls() const { return m_openCalls; }
    int Opens() const { return m_opens; }
    int Closes() const { return m_closes; }
    int LastOpenedNumber() const { return m_lastNumber; }
    std::vector<uint32_t> WriteWaits() const { return m_writeWaits; }

    bool Open(int portNumber) override;
    void Close() override;
    bool IsOpen() const override { return m_open.load(); }
    uint32_t ReadAvailable(uint8_t* buffer) override;
    // Drops the bytes that have arrived by now; those still on their way stay queued.
    void DiscardInput() override;
    int Discards() const { return m_discards; }
    uint32_t WriteFrame(const uint8_t* bytes, uint32_t length, uint32_t waitMs) override;
    LineError LineFailure() const override { return failure.value_or(LineError{}); }
    // What a failed Open says of itself (nothing after one that succeeded).
    OpenError OpenFailure() const override { return m_openFailed ? openError : OpenError{}; }
    OpenError openError;

private:
    struct Pending {
        uint64_t due;
        std::vector<uint8_t> bytes;
    };
    FakeClock& m_clock;
    Script m_script;
    FrameReceiver m_parser;
    std::vector<uint8_t> m_parserBuffer;
    uint8_t m_lastSequence = 0;
    std::vector<WrittenFrame> m_frames;
    std::deque<Pending> m_pending;
    std::vector<uint32_t> m_writeWaits;
    std::atomic<bool> m_open{false};
    int m_openCalls = 0;
    int m_opens = 0;
    int m_closes = 0;
    int m_discards = 0;
    int m_lastNumber = 0;
    bool m_openFailed = false;
};

// The worker with a mailbox host on a fake line: the test bench for whole runs.
class WorkerBench {
public:
    WorkerBench();

    FakeClock clock;
    FakeLine line{clock};
    HostMailbox host{line};
    UpdateWorker worker{host, clock};

    // Selects COM `number`, reads the firmware file as a front end does (nothing when it cannot
    // be read), and raises the update request with it.
    void Request(const std::string& firmwarePath, int number = 7);
    void RequestPackage(std::shared_ptr<const FirmwarePackage> package, int number = 7);
    void Withdraw();
    // Runs passes until a result is posted (returned) or `maxPasses` pass without one.
    std::optional<int32_t> RunToResult(int maxPasses = 2'000'000);
    // Runs passes while `condition` is false, at most `maxPasses`.
    bool RunUntil(const std::function<bool()>& condition, int maxPasses = 2'000'000);

    // Every event the host has received so far, in order.
    std::vector<HostEvent> events;
    std::vector<int> ProgressPositions() const;
    int ResultCount() const;

private:
    void Drain();
};

// Hands a written frame to the simulated device and returns its reply bytes.
std::vector<uint8_t> AskDevice(sim::DeviceModel& device, const WrittenFrame& frame);

// The package file read once, judged under `policy`; nothing when it cannot be read.
std::shared_ptr<const FirmwarePackage> PackageFromFile(const std::string& path, const SignaturePolicy& policy = {});

// Writes `bytes` to a fresh file in the test's temporary directory and returns its path.
std::string WriteTempFile(const std::string& name, const std::vector<uint8_t>& bytes);

}  // namespace tolvane::testing

#include "tests/support/fake_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "update/frame_layout.h"

namespace tolvane::testing {

void FakeClock::Sleep(uint32_t milliseconds) {
    now += milliseconds;
    if (const uint32_t micros = realSleepMicros.load()) std::this_thread::sleep_for(std::chrono::microseconds(micros));
}

uint32_t WrittenFrame::DataAddress() const { return payload.size() >= 8 ? GetBE32(payload.data()) : 0; }
uint32_t WrittenFrame::DataLength() const { return payload.size() >= 8 ? GetBE32(payload.data() + 4) : 0; }

FakeLine::FakeLine(FakeClock& clock) : m_clock(clock), m_parserBuffer(4096) {
    openable = [](int number) { return number != 0; };
    m_parser.SetBuffer(m_parserBuffer.data(), static_cast<uint16_t>(m_parserBuffer.size()));
}

std::vector<uint8_t> AskDevice(sim::DeviceModel& device, const WrittenFrame& frame) {
    std::vector<uint8_t> bytes(frame.payload.size() + FRAME_OVERHEAD);
    std::memcpy(bytes.data() + FRAME_HEADER_SIZE, frame.payload.data(), frame.payload.size());
    SealFrame(bytes.data(), frame.sequence, static_cast<uint8_t>(frame.type),
              static_cast<uint16_t>(frame.payload.size()));
    device.Receive(bytes.data(), bytes.size());
    return device.TakeOutput();
}

void FakeLine::AttachDevice(sim::DeviceModel& device, uint32_t replyDelayMs) {
    SetScript([&device, replyDelayMs](const WrittenFrame& frame, FakeLine& line) {
        const auto reply = AskDevice(device, frame);
        if (!reply.empty()) line.Reply(reply, replyDelayMs);
    });
}

void FakeLine::Reply(const std::vector<uint8_t>& bytes, uint32_t delayMs) {
    if (repliesInOrder) {
        const uint64_t due = m_clock.now + delayMs;
        m_pending.push_back(Pending{m_pending.empty() ? due : std::max(due, m_pending.back().due + 2), bytes});
        return;
    }
    m_pending.push_back(Pending{m_clock.now + delayMs, bytes});
    std::stable_sort(m_pending.begin(), m_pending.end(),
                     [](const Pending& a, const Pending& b) { return a.due < b.due; });
}

void FakeLine::ReplyFrame(uint8_t type, const std::vector<uint8_t>& payload, uint32_t delayMs) {
    std::vector<uint8_t> bytes(payload.size() + FRAME_OVERHEAD);
    std::memcpy(bytes.data() + FRAME_HEADER_SIZE, payload.data(), payload.size());
    SealFrame(bytes.data(), 0x5A, type, static_cast<uint16_t>(payload.size()));
    Reply(bytes, delayMs);
}

bool FakeLine::Open(int portNumber) {
    ++m_openCalls;
    if (m_open) return true;
    m_openFailed = !openable(portNumber);
    if (m_openFailed) return false;
    m_open = true;
    ++m_opens;
    m_lastNumber = portNumber;
    m_pending.clear();  // a fresh open starts with empty driver queues
    return true;
}

void FakeLine::Close() {
    if (!m_open) return;
    m_open = false;
    ++m_closes;
}

uint32_t FakeLine::ReadAvailable(uint8_t* buffer) {
    if (!m_open) return 0;
    if (failure || m_pending.empty() || m_pending.front().due > m_clock.now + SERIAL_READ_WAIT_MS) {
        m_clock.Sleep(SERIAL_READ_WAIT_MS);
        return 0;
    }
    m_clock.now = std::max(m_clock.now.load(), m_pending.front().due);
    Pending& first = m_pending.front();
    const auto count = static_cast<uint32_t>(std::min<size_t>(first.bytes.size(), READ_CHUNK_SIZE));
    std::memcpy(buffer, first.bytes.data(), count);
    first.bytes.erase(first.bytes.begin(), first.bytes.begin() + count);
    if (first.bytes.empty()) m_pending.pop_front();
    return count;
}

void FakeLine::DiscardInput() {
    if (!m_open) return;
    ++m_discards;
    while (!m_pending.empty() && m_pending.front().due <= m_clock.now) m_pending.pop_front();
}

uint32_t FakeLine::WriteFrame(const uint8_t* bytes, uint32_t length, uint32_t waitMs) {
    m_writeWaits.push_back(waitMs);
    if (!m_open || failure) return 0;
    const uint32_t taken = std::min(length, writeLimit);
    m_parser.SetHandler([this, bytes](int type, const uint8_t* payload, uint16_t size) {
        WrittenFrame frame;
        frame.time = m_clock.now.load();
        frame.sequence = bytes[2];
        frame.type = type;
        frame.payload.assign(payload, payload + size);
        m_frames.push_back(frame);
    });
    const size_t before = m_frames.size();
    m_parser.Feed(bytes, static_cast<uint16_t>(taken));
    for (size_t i = before; i < m_frames.size(); ++i) {
        if (m_script) m_script(m_frames[i], *this);
    }
    return taken;
}

WorkerBench::WorkerBench() = default;

std::shared_ptr<const FirmwarePackage> PackageFromFile(const std::string& path, const SignaturePolicy& policy) {
    FirmwarePackageRead read = ReadFirmwarePackage(path, policy);
    if (!read.package) return nullptr;
    return std::make_shared<const FirmwarePackage>(std::move(*read.package));
}

void WorkerBench::Request(const std::string& firmwarePath, int number) {
    FirmwarePackageRead read = ReadFirmwarePackage(firmwarePath, host.Policy());
    if (!read.package) {
        host.PublishSelection(static_cast<uint32_t>(number));
        host.Shared().m_updateRequested.RequestUnread(read.code);
        return;
    }
    RequestPackage(std::make_shared<const FirmwarePackage>(std::move(*read.package)), number);
}

void WorkerBench::RequestPackage(std::shared_ptr<const FirmwarePackage> package, int number) {
    host.PublishSelection(static_cast<uint32_t>(number));
    host.Shared().m_updateRequested.Request(std::move(package));
}

void WorkerBench::Withdraw() { host.Shared().m_updateRequested.Withdraw(); }

void WorkerBench::Drain() {
    while (auto event = host.TryTakeEvent()) events.push_back(*event);
}

std::optional<int32_t> WorkerBench::RunToResult(int maxPasses) {
    const int before = ResultCount();
    for (int pass = 0; pass < maxPasses; ++pass) {
        worker.RunPass();
        Drain();
        if (ResultCount() > before) {
            for (auto it = events.rbegin(); it != events.rend(); ++it) {
                if (it->kind == HostEvent::UpdateDone) return it->outcome.code;
            }
        }
    }
    return std::nullopt;
}

bool WorkerBench::RunUntil(const std::function<bool()>& condition, int maxPasses) {
    for (int pass = 0; pass < maxPasses; ++pass) {
        if (condition()) return true;
        worker.RunPass();
        Drain();
    }
    return condition();
}

std::vector<int> WorkerBench::ProgressPositions() const {
    std::vector<int> positions;
    for (const HostEvent& event : events) {
        if (event.kind == HostEvent::Progress) positions.push_back(event.progress.position);
    }
    return positions;
}

int WorkerBench::ResultCount() const {
    return static_cast<int>(std::count_if(events.begin(), events.end(),
                                          [](const HostEvent& e) { return e.kind == HostEvent::UpdateDone; }));
}

std::string WriteTempFile(const std::string& name, const std::vector<uint8_t>& bytes) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // A folder of this run's own: the same test run at the same time by another build (another
    // preset, another checkout) must not rewrite the file under it.
    static const std::string run = std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    const auto dir = std::filesystem::temp_directory_path() / ("tolvane-worker-tests-" + run) /
                     (std::string(info->test_suite_name()) + "." + info->name());
    std::filesystem::create_directories(dir);
    auto path = (dir / name).string();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

}  // namespace tolvane::testing

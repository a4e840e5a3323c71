// A run on the real serial port takes nothing that arrived before it: the worker's SerialPort
// is the slave side of a pseudo-terminal, and a thread on the master side plays the simulated
// device. A reply that reaches the port after a run was withdrawn must not be read as the
// next run's answer.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "serial/com_number.h"
#include "serial/serial_port.h"
#include "tests/support/fake_line.h"
#include "tests/unit/pty_support.h"
#include "tests/worker/worker_support.h"
#include "update/host_mailbox.h"
#include "update/update_result.h"
#include "update/update_worker.h"

namespace tolvane::testing {
namespace {

constexpr int kPortNumber = 778;

// The simulated device on the master side, answering on a thread of its own while it is not
// held.
class PtyDeviceThread {
public:
    explicit PtyDeviceThread(int master) : m_master(master), m_thread([this] { Serve(); }) {}
    ~PtyDeviceThread() {
        m_quit = true;
        m_thread.join();
    }
    PtyDeviceThread(const PtyDeviceThread&) = delete;
    PtyDeviceThread& operator=(const PtyDeviceThread&) = delete;

    void Hold(bool held) { m_held = held; }
    sim::DeviceStats Stats() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_device.Stats();
    }
    bool Verified() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_device.Verified();
    }

private:
    void Serve() {
        std::vector<uint8_t> chunk(1024);
        while (!m_quit) {
            pollfd pfd{m_master, POLLIN, 0};
            if (m_held || ::poll(&pfd, 1, 2) <= 0 || (pfd.revents & POLLIN) == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            const ssize_t got = ::read(m_master, chunk.data(), chunk.size());
            if (got <= 0) continue;
            std::vector<uint8_t> reply;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                m_device.Receive(chunk.data(), static_cast<size_t>(got));
                reply = m_device.TakeOutput();
            }
            for (size_t done = 0; done < reply.size();) {
                const ssize_t n = ::write(m_master, reply.data() + done, reply.size() - done);
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
        }
    }

    int m_master;
    std::mutex m_lock;
    sim::DeviceModel m_device{0x01, kFlashSize};
    std::atomic<bool> m_held{false};
    std::atomic<bool> m_quit{false};
    std::thread m_thread;
};

// Bytes the far end has sent that are waiting in the port's input queue.
int Waiting(int slave) {
    int count = 0;
    return ::ioctl(slave, FIONREAD, &count) == 0 ? count : -1;
}

TEST(StaleInputOnARealPort, AReplyThatCameBeforeTheRunIsNotItsAnswer) {
    unit::PseudoTerminal pty;
    ASSERT_TRUE(pty.Valid());
    // A second descriptor of the slave, opened before the worker takes the port, only to see
    // how many bytes wait in its input queue. It never reads.
    const int probe = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    ASSERT_TRUE(BindComNumber(kPortNumber, pty.SlavePath()));
    PtyDeviceThread device(pty.Master());

    SerialPort port;
    SteadyClock clock;
    HostMailbox host(port);
    UpdateWorker worker(host, clock);
    const std::string path = WriteTempFile("stale.bin", MakeImage({1000}));
    auto request = [&](int32_t value) {
        host.PublishSelection(static_cast<uint32_t>(kPortNumber));
        if (value != 0) {
            host.Shared().m_updateRequested.Request(PackageFromFile(path));
        } else {
            host.Shared().m_updateRequested.Withdraw();
        }
    };
    auto runUntil = [&](const std::function<bool()>& done) {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done() && std::chrono::steady_clock::now() < giveUp) worker.RunPass();
        return done();
    };

    // The first run is withdrawn once the device has begun; the port stays open.
    request(1);
    ASSERT_TRUE(runUntil([&] { return device.Stats().begins >= 1; }));
    request(0);
    ASSERT_TRUE(runUntil([&] { return worker.Context().state == STATE_IDLE; }));
    ASSERT_TRUE(port.IsOpen());

    // Then a refused identity reply reaches the port, and half of another frame.
    device.Hold(true);
    std::vector<uint8_t> stale(IDENTITY_REPLY_LENGTH + FRAME_OVERHEAD);
    stale[FRAME_HEADER_SIZE] = 1;  // status: refused
    SealFrame(stale.data(), 0x21, FRAME_CONTROL, IDENTITY_REPLY_LENGTH);
    stale.insert(stale.end(), {0x44, 0x4C, 0x22, FRAME_STATUS, 0x00, 0x20, 0x00});
    ASSERT_TRUE(pty.WriteMaster(stale));
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Waiting(probe) < static_cast<int>(stale.size()) && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(Waiting(probe), static_cast<int>(stale.size()));
    device.Hold(false);

    // The next run discards them: it is not ended by the refusal, and updates the device.
    while (host.TryTakeEvent()) {
    }
    request(1);
    std::optional<int32_t> result;
    ASSERT_TRUE(runUntil([&] {
        while (const auto event = host.TryTakeEvent()) {
            if (event->kind == HostEvent::UpdateDone) result = event->outcome.code;
        }
        return result.has_value();
    }));
    EXPECT_EQ(*result, UPDATE_SUCCESS) << ResultText(*result);
    EXPECT_TRUE(device.Verified());
    EXPECT_EQ(device.Stats().identifies, 2u);

    UnbindComNumber(kPortNumber);
    ::close(probe);
}

}  // namespace
}  // namespace tolvane::testing

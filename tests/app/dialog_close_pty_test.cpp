// Closing the window with the real serial port: the dialog's port is a SerialPort on the
// slave side of a pseudo-terminal, and a thread on the master side plays the simulated
// device. At seeded moments of a run (as on the fake line) closing ends the worker within one
// pass and leaves the port closed: its descriptor is gone and the node opens again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "serial/com_number.h"
#include "serial/serial_port.h"
#include "tests/app/close_moments.h"
#include "tests/app/threaded_dialog.h"
#include "update/device/image_format.h"

namespace tolvane::testing {
namespace {

constexpr uint32_t kSeed = 0x9791;
constexpr int kPortNumber = 777;  // bound to the pseudo-terminal; the dialog selects it

size_t OpenDescriptors() {
    size_t count = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        ++count;
    }
    return count;
}

// The device at the master side of a pseudo-terminal, answering on a thread of its own. On a
// verify restart its port vanishes for good (the COM number is unbound).
class PtyDevice {
public:
    explicit PtyDevice(bool restartOnVerify) {
        m_device.Faults().restartOnVerify = restartOnVerify ? 1 : 0;
        m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) return;
        const char* name = ptsname(m_master);
        if (name == nullptr) return;
        m_slavePath = name;
        // Held open so the master never sees a hang-up while the updater has the port closed;
        // raw, so nothing the device sends is echoed back to it.
        m_slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios tio{};
        if (m_slave < 0 || tcgetattr(m_slave, &tio) != 0) return;
        cfmakeraw(&tio);
        tcsetattr(m_slave, TCSANOW, &tio);
        m_thread = std::thread([this] { Serve(); });
    }
    ~PtyDevice() {
        m_quit = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_slave >= 0) ::close(m_slave);
        if (m_master >= 0) ::close(m_master);
    }
    PtyDevice(const PtyDevice&) = delete;
    PtyDevice& operator=(const PtyDevice&) = delete;

    bool Valid() const { return m_thread.joinable(); }
    const std::string& SlavePath() const { return m_slavePath; }

private:
    void Serve() {
        std::vector<uint8_t> chunk(1024);
        while (!m_quit) {
            pollfd pfd{m_master, POLLIN, 0};
            if (::poll(&pfd, 1, 2) <= 0 || (pfd.revents & POLLIN) == 0) continue;
            const ssize_t got = ::read(m_master, chunk.data(), chunk.size());
            if (got <= 0) continue;
            m_device.Receive(chunk.data(), static_cast<size_t>(got));
            // The port goes before the refusal is out, so no reopen try can find it.
            if (m_device.TakeRestartRequest()) UnbindComNumber(kPortNumber);
            const std::vector<uint8_t> reply = m_device.TakeOutput();
            for (size_t done = 0; done < reply.size();) {
                const ssize_t n = ::write(m_master, reply.data() + done, reply.size() - done);
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
        }
    }

    int m_master = -1;
    int m_slave = -1;
    std::string m_slavePath;
    sim::DeviceModel m_device{0x01, 1u << 20};
    std::atomic<bool> m_quit{false};
    std::thread m_thread;
};

TEST(DialogClosePty, AtSeededMomentsWithARealPortLeavesItClosed) {
    // One region of 600 bytes: header, the one-second pause (fake, but each empty read of the
    // real port waits its 5 ms for real), two data frames.
    const std::string firmware =
        WriteTempFile("fw.bin", tools::BuildImage({{sim::FLASH_BASE, tools::PatternBytes(600, 5), "a"}}));
    RunShape shape;
    shape.regions = 1;
    shape.dataFrames = 2;
    shape.maxRead = 1;  // replies come in real time: only the first read after a request is sure
    shape.reopenCanComeBack = false;
    std::mt19937 rng(kSeed);
    for (int attempt = 0; attempt < 2 * kMomentCount; ++attempt) {
        const CloseMoment moment = DrawMoment(rng, static_cast<Moment>(attempt % kMomentCount), shape);
        SCOPED_TRACE("close " + std::to_string(attempt) + ": " + moment.Describe());

        PtyDevice device(moment.moment == Moment::ReopenWait);
        ASSERT_TRUE(device.Valid()) << "no pseudo-terminal available";
        ASSERT_TRUE(BindComNumber(kPortNumber, device.SlavePath()));
        const size_t descriptorsBefore = OpenDescriptors();
        {
            SerialPort port;
            ThreadedBench bench(&port);
            bench.ArmGate(GateFor(moment, shape), moment.hold);
            ThreadedDialog ui(bench);
            ui.ports.interfaceClass.push_back({"Port (COM777)", "Serial", "COM777"});
            ui.Start();
            if (moment.moment != Moment::Idle) {
                ui.SelectPort(kPortNumber);
                ui.ChooseFirmware(firmware);
                ui.dialog->OnBnClickedUpdate();
            }
            ASSERT_TRUE(bench.WaitForGate([&] { ui.dialog->PumpWorkerEvents(); }))
                << "the run never reached the moment";
            if (!moment.hold) std::this_thread::sleep_for(std::chrono::microseconds(moment.looseMicros));

            bench.StopWorker();
            ui.Close();
            EXPECT_EQ(ui.dialog->Shared().m_workerExited.load(), 1);
            ExpectBoundedAfterStop(moment, bench.SinceStop());
            EXPECT_FALSE(port.IsOpen());
            ui.dialog.reset();
        }
        EXPECT_EQ(OpenDescriptors(), descriptorsBefore) << "a descriptor of the port was left open";
        // Nothing holds the node's exclusive use any more.
        ASSERT_TRUE(BindComNumber(kPortNumber, device.SlavePath()));
        SerialPort again;
        EXPECT_TRUE(again.Open(kPortNumber));
        again.Close();
        UnbindComNumber(kPortNumber);
        if (::testing::Test::HasFailure()) break;
    }
}

}  // namespace
}  // namespace tolvane::testing

// Closing the window at a hundred seeded moments of a run, with the real worker thread on the
// fake line and the simulated device: idle, opening the port, each waiting state, the
// transfer, and the pauses of the reopen loop after a verify restart. Closing never
// deadlocks, the worker does no more than the rest of one pass after the stop flag, no result
// reaches the user after the window has gone, and the port is left closed.
#include <gtest/gtest.h>

#include <random>

#include "tests/app/close_moments.h"
#include "tests/app/threaded_dialog.h"
#include "update/device/image_format.h"

namespace tolvane::testing {
namespace {

constexpr uint32_t kSeed = 0x7011A7E;
constexpr int kCloses = 100;
// Replies come 20 ms after each request, so every waiting state sees four reads.
constexpr uint32_t kReplyDelayMs = 20;

std::string TwoRegionImage() {
    std::vector<tools::Region> regions = {{sim::FLASH_BASE, tools::PatternBytes(1200, 3), "a"},
                                          {sim::FLASH_BASE + 0x1000, tools::PatternBytes(600, 4), "b"}};
    return WriteTempFile("fw.bin", tools::BuildImage(regions));
}

// The device restarts when asked to verify; its port comes back 2.5 s later (on the third
// reopen try) or never.
void RestartOnVerify(ThreadedBench& bench, bool comesBack) {
    bench.Locked([&] {
        bench.device.Faults().restartOnVerify = 1;
        bench.fake.SetScript([&bench, comesBack](const WrittenFrame& frame, FakeLine& line) {
            line.Reply(AskDevice(bench.device, frame), kReplyDelayMs);
            if (!bench.device.TakeRestartRequest()) return;
            const uint64_t back = comesBack ? bench.time.now.load() + 2500 : UINT64_MAX;
            line.openable = [&clock = bench.time, back](int) { return clock.now.load() >= back; };
        });
        return 0;
    });
}

TEST(DialogClose, AtSeededMomentsOfARunNeverDeadlocksAndLeavesThePortClosed) {
    const std::string firmware = TwoRegionImage();
    const RunShape shape;  // two regions, 3 + 2 data frames
    std::mt19937 rng(kSeed);
    for (int attempt = 0; attempt < kCloses; ++attempt) {
        const CloseMoment moment = DrawMoment(rng, static_cast<Moment>(attempt % kMomentCount), shape);
        SCOPED_TRACE("close " + std::to_string(attempt) + ": " + moment.Describe());

        ThreadedBench bench(nullptr, kReplyDelayMs);
        if (moment.moment == Moment::ReopenWait) RestartOnVerify(bench, moment.deviceBack);
        bench.ArmGate(GateFor(moment, shape), moment.hold);

        ThreadedDialog ui(bench);
        ui.Start();
        if (moment.moment != Moment::Idle) {
            ui.SelectPort(7);
            ui.ChooseFirmware(firmware);
            ui.dialog->OnBnClickedUpdate();
            ASSERT_TRUE(ui.Updating());
        }
        ASSERT_TRUE(bench.WaitForGate([&] { ui.dialog->PumpWorkerEvents(); })) << "the run never reached the moment";
        if (!moment.hold) {
            std::this_thread::sleep_for(std::chrono::microseconds(moment.looseMicros));
            ui.dialog->PumpWorkerEvents();
        }
        const size_t boxesBefore = ui.view.boxes.size();

        bench.StopWorker();
        ui.Close();

        EXPECT_EQ(ui.dialog->Shared().m_workerExited.load(), 1);
        EXPECT_FALSE(ui.dialog->WorkerRunning());
        EXPECT_FALSE(bench.Port().IsOpen()) << "the worker left without closing the port";
        ExpectBoundedAfterStop(moment, bench.SinceStop());
        ui.dialog->PumpWorkerEvents();  // a result queued in the last pass is not shown
        EXPECT_EQ(ui.view.boxes.size(), boxesBefore);
        ui.dialog.reset();
        EXPECT_FALSE(bench.Port().IsOpen());
        bench.Locked([&] {
            EXPECT_EQ(bench.fake.Opens(), bench.fake.Closes());
            return 0;
        });
        if (::testing::Test::HasFailure()) break;  // one moment's story is enough to read
    }
}

// The handshake by itself, without the bench's stop: OnDestroy sets the flag while the
// worker is held at a point of the run, and still returns once the worker leaves.
TEST(DialogClose, OnDestroyItselfStopsAWorkerHeldMidRun) {
    ThreadedBench bench(nullptr, kReplyDelayMs);
    // Not held: the gate only marks that the transfer has begun.
    bench.ArmGate([](const HookPoint& p) { return p.lastRequest == Request::Data; }, false);
    ThreadedDialog ui(bench);
    ui.Start();
    ui.SelectPort(12);
    ui.ChooseFirmware(TwoRegionImage());
    ui.dialog->OnBnClickedUpdate();
    ASSERT_TRUE(bench.WaitForGate([&] { ui.dialog->PumpWorkerEvents(); }));
    ui.Close();
    EXPECT_EQ(ui.dialog->Shared().m_workerExited.load(), 1);
    EXPECT_EQ(ui.dialog->Shared().m_portNumber.load(), 12);
    ui.dialog.reset();
    EXPECT_FALSE(bench.Port().IsOpen());
}

}  // namespace
}  // namespace tolvane::testing

// The soak's runs played in-process: the real worker against the simulated device on the fake
// line and clock, the line damaged by the simulated device's own line model. Every kind of
// fault over many seeds, each run held to the outcome its plan predicts, in fake time.
#include <gtest/gtest.h>

#include "tests/soak/soak_plan.h"
#include "tests/support/fake_line.h"
#include "update/frame_layout.h"
#include "update/update_result.h"

namespace tolvane::soak {

// Names the kind in test failure messages.
void PrintTo(FaultKind kind, std::ostream* out) { *out << KindName(kind); }

namespace {

using testing::FakeLine;
using testing::WorkerBench;
using testing::WrittenFrame;

constexpr uint32_t kFlashBytes = 1u << 20;

struct Outcome {
    std::optional<int32_t> code;
    uint64_t elapsedMs = 0;
    bool forged = false;
    std::string flash;  // what differs from the plan's image; empty when the flash is exact
    int results = 0;
};

Outcome Play(const RunPlan& plan) {
    WorkerBench bench;
    sim::DeviceModel device(plan.variant, kFlashBytes);
    device.Faults() = plan.faults.device;
    // The line's damage without its timing; the fake line delays the replies itself.
    sim::LineFaults damage = plan.faults.line;
    damage.baud = 0;
    damage.replyDelayUs = 0;
    sim::LineSchedule schedule(damage, plan.lineSeed);
    sim::LineAudit audit;
    const uint32_t delayMs = plan.faults.line.replyDelayUs / 1000;
    uint64_t received = 0;
    bool vanished = false;
    uint32_t requests = 0;
    uint64_t lastDue = 0;  // replies leave in order: a late one holds up those behind it

    bench.line.SetScript([&](const WrittenFrame& frame, FakeLine& line) {
        if (vanished) return;
        const uint32_t index = requests++;
        received += frame.payload.size() + FRAME_OVERHEAD;
        if (plan.faults.vanishAfter != 0 && received >= plan.faults.vanishAfter) {
            vanished = true;
            line.writeLimit = 0;
            line.openable = [](int) { return false; };
            return;
        }
        const auto reply = testing::AskDevice(device, frame);
        if (device.TakeRestartRequest()) {
            const uint64_t back = bench.clock.now + static_cast<uint64_t>(plan.faults.restartSeconds * 1000.0) + 20;
            line.openable = [&clock = bench.clock, back](int) { return clock.now.load() >= back; };
        }
        if (reply.empty()) return;
        audit.Sent(reply);
        schedule.Queue(reply, 0);
        const auto bytes = schedule.TakeDue(UINT64_MAX);
        audit.Delivered(bytes.data(), bytes.size());
        if (bytes.empty()) return;
        const uint64_t now = bench.clock.now;
        const uint64_t due =
            std::max(now + delayMs + (index == plan.faults.lateFrame ? plan.faults.lateMs : 0), lastDue);
        lastDue = due;
        line.Reply(bytes, static_cast<uint32_t>(due - now));
    });

    const std::string path = testing::WriteTempFile("seed" + std::to_string(plan.seed) + ".bin", plan.file);
    const uint64_t start = bench.clock.now;
    // Images of six regions or more are sent, as --allow-more-regions sends them: the plan
    // predicts where the budget runs out.
    bench.host.SetAllowMoreRegions(true);
    bench.Request(path);
    Outcome outcome;
    // Events are looked at only while the worker is idle, where a run's result leaves it:
    // taking them costs far more than a pass.
    for (int pass = 0; pass < 20'000'000 && !outcome.code; ++pass) {
        bench.worker.RunPass();
        if (bench.worker.Context().state != STATE_IDLE) continue;
        while (const auto event = bench.host.TryTakeEvent()) {
            if (event->kind == HostEvent::UpdateDone && !outcome.code) outcome.code = event->outcome.code;
        }
    }
    outcome.elapsedMs = bench.clock.now - start;
    outcome.forged = audit.Forged() > 0;
    outcome.flash = device.CompareFlash(plan.selected);
    // No second result, whatever is still on the line.
    for (int i = 0; i < 100; ++i) bench.worker.RunPass();
    outcome.results = outcome.code ? 1 : 0;
    while (const auto event = bench.host.TryTakeEvent()) outcome.results += event->kind == HostEvent::UpdateDone;
    return outcome;
}

std::vector<FaultKind> AllKinds() {
    std::vector<FaultKind> kinds;
    for (int k = 0; k < static_cast<int>(FaultKind::Count); ++k) kinds.push_back(static_cast<FaultKind>(k));
    return kinds;
}

class SoakPlans : public ::testing::TestWithParam<FaultKind> {};

TEST_P(SoakPlans, EndWithThePredictedCodeInTheirTime) {
    const FaultKind kind = GetParam();
    std::set<int> seen;
    for (uint32_t seed = 1; seed <= 100; ++seed) {
        const RunPlan plan = MakePlan(seed, kind);
        const Outcome outcome = Play(plan);
        const std::string run = "seed " + std::to_string(seed) + " (" + plan.detail + ", " +
                                std::to_string(plan.regionLengths.size()) + " regions)";
        ASSERT_TRUE(outcome.code.has_value()) << run << ": no result";
        seen.insert(*outcome.code);
        EXPECT_EQ(outcome.results, 1) << run;
        if (!(plan.anyCodeIfForged && outcome.forged)) {
            EXPECT_TRUE(plan.expected.count(*outcome.code))
                << run << ": code " << *outcome.code << ", wanted " << CodeSet(plan.expected);
        }
        if (*outcome.code == UPDATE_SUCCESS) {
            EXPECT_EQ(outcome.flash, "") << run;
        }
        EXPECT_GE(outcome.elapsedMs, plan.minMs) << run;
        EXPECT_LE(outcome.elapsedMs, plan.boundMs) << run;
    }
    // Each kind reaches more than one outcome over the seeds, or the plans would test little.
    if (kind != FaultKind::WrongLength && kind != FaultKind::Silence) {
        EXPECT_GT(seen.size(), 1u) << "only " << CodeSet(seen);
    }
}

INSTANTIATE_TEST_SUITE_P(Soak, SoakPlans, ::testing::ValuesIn(AllKinds()), [](const auto& testCase) {
    std::string name = KindName(testCase.param);
    for (char& c : name) {
        if (c == '-') c = '_';
    }
    return name;
});

}  // namespace
}  // namespace tolvane::soak

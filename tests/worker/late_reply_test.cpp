// Replies that come late, or never, to a request that has been resent: the answer to the
// first copy moves the update on, and the answer to the resend (the spare) must not be taken
// for the next request's answer. Above all, "verified" is read only from a reply that can only
// answer a verify request. Also: a run takes nothing that a withdrawn run left on the line.
#include <gtest/gtest.h>

#include <functional>

#include "tests/support/fake_line.h"
#include "tests/worker/worker_support.h"
#include "update/frame_layout.h"
#include "update/update_result.h"

namespace tolvane::testing {
namespace {

using Pick = std::function<bool(const WrittenFrame&)>;

const Pick kBegin = [](const WrittenFrame& f) { return f.IsStage(STAGE_BEGIN); };
const Pick kEnd = [](const WrittenFrame& f) { return f.IsStage(STAGE_END); };
const Pick kVerify = [](const WrittenFrame& f) { return f.IsStage(STAGE_VERIFY); };
const Pick kHeader = [](const WrittenFrame& f) { return f.type == FRAME_REGION_HEADER; };
const Pick kData = [](const WrittenFrame& f) { return f.type == FRAME_REGION_DATA; };

// What happens to the first frame that `pick` matches: its reply comes `lateMs` late (the
// replies after it queue behind it), or with `lost` never.
struct LateCase {
    const char* name;
    Pick pick;
    uint32_t lateMs;
    bool lost;
    uint32_t refuseVerify;  // verify refusals of the device (each answered by a reopen)
    int32_t expected;
    size_t verifies;  // verify requests written
};

void PrintTo(const LateCase& c, std::ostream* out) { *out << c.name; }

class LateReplies : public ::testing::TestWithParam<LateCase> {
protected:
    WorkerBench bench;
    sim::DeviceModel device{0x01, kFlashSize};

    size_t Count(const Pick& pick) const {
        size_t n = 0;
        for (const auto& frame : bench.line.Frames()) n += pick(frame) ? 1 : 0;
        return n;
    }
};

TEST_P(LateReplies, NeverTakeASpareForTheNextAnswer) {
    const LateCase& c = GetParam();
    device.Faults().refuseVerify = c.refuseVerify;
    bench.line.repliesInOrder = true;
    bool struck = false;
    bench.line.SetScript([&](const WrittenFrame& frame, FakeLine& line) {
        const auto reply = AskDevice(device, frame);
        if (!struck && c.pick(frame)) {
            struck = true;
            if (!c.lost) line.Reply(reply, c.lateMs);
            return;
        }
        line.Reply(reply);
    });
    const std::vector<size_t> sizes = {1500, 700};  // data frames of 512, 512, 476 and 512, 188
    bench.Request(WriteTempFile("late.bin", MakeImage(sizes)));

    ASSERT_EQ(bench.RunToResult(), c.expected);
    EXPECT_EQ(bench.ResultCount(), 1);
    EXPECT_EQ(Count(kVerify), c.verifies);
    if (c.expected == UPDATE_SUCCESS) {
        EXPECT_TRUE(device.Verified());
        EXPECT_EQ(device.WrittenData(), ExpectedFlash(sizes));
    }
    // One resend for the late or lost reply, and no other: the spare cost nothing more.
    const size_t blocks = Count(kHeader) + Count(kData);
    EXPECT_LE(blocks, 2u + 5u + 1u);
}

// The end stage's answer is 1.35 s late: the end request goes again, and both answers
// arrive before the verify request's. With every verify refused the run must not succeed.
INSTANTIATE_TEST_SUITE_P(
    Worker, LateReplies,
    ::testing::Values(LateCase{"LateEndThenVerifyRefused", kEnd, 1350, false, 1000, UPDATE_ERR_VERIFICATION,
                               1 + VERIFY_REOPEN_ROUNDS},
                      LateCase{"LateEnd", kEnd, 1350, false, 0, UPDATE_SUCCESS, 1},
                      LateCase{"LateBegin", kBegin, 1350, false, 0, UPDATE_SUCCESS, 1},
                      LateCase{"LateBeginThenVerifyRefused", kBegin, 1350, false, 1000, UPDATE_ERR_VERIFICATION,
                               1 + VERIFY_REOPEN_ROUNDS},
                      LateCase{"LateRegionHeader", kHeader, 1700, false, 0, UPDATE_SUCCESS, 1},
                      LateCase{"LateDataAcknowledgement", kData, 1350, false, 0, UPDATE_SUCCESS, 1},
                      LateCase{"LateDataAckThenVerifyRefused", kData, 1350, false, 1000, UPDATE_ERR_VERIFICATION,
                               1 + VERIFY_REOPEN_ROUNDS},
                      LateCase{"LateVerify", kVerify, 1350, false, 0, UPDATE_SUCCESS, 2},
                      // A reply that never comes cannot be told from a late one: the first verify answer
                      // is taken as the spare it may be, and verify is asked once more.
                      LateCase{"LostEndReply", kEnd, 0, true, 0, UPDATE_SUCCESS, 2},
                      LateCase{"LostEndReplyThenVerifyRefused", kEnd, 0, true, 1000, UPDATE_ERR_VERIFICATION,
                               1 + VERIFY_REOPEN_ROUNDS + 1},
                      LateCase{"LostDataAcknowledgement", kData, 0, true, 0, UPDATE_SUCCESS, 2}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(LateReplies, ARunWithoutResendsWaitsForNothingMore) {
    // Each data acknowledgement, the end and the verify answers follow at once: the only pauses
    // are the timeout rule's before a region's first data frame and before its later headers.
    WorkerBench bench;
    sim::DeviceModel device{0x01, kFlashSize};
    bench.line.AttachDevice(device);
    bench.Request(WriteTempFile("two.bin", MakeImage({1500, 700})));
    ASSERT_EQ(bench.RunToResult(), UPDATE_SUCCESS);
    const auto& frames = bench.line.Frames();
    const uint64_t took = frames.back().time - frames.front().time;
    EXPECT_GT(took, 3 * REPLY_TIMEOUT_MS);
    EXPECT_LE(took, 3 * (REPLY_TIMEOUT_MS + SERIAL_READ_WAIT_MS));
}

TEST(LateReplies, AReplyDuringThePauseAfterAHeaderIsNoAcknowledgement) {
    // While the first data frame waits out its pause nothing is owed; a success reply of no
    // block kind (whose address field happens to match the data frame not yet written) is
    // let pass and moves nothing.
    WorkerBench bench;
    sim::DeviceModel device{0x01, kFlashSize};
    bench.line.SetScript([&](const WrittenFrame& frame, FakeLine& line) {
        line.Reply(AskDevice(device, frame));
        if (frame.type == FRAME_REGION_HEADER) line.ReplyFrame(FRAME_STATUS, StatusPayload(0, 0), 200);
    });
    bench.Request(WriteTempFile("one.bin", MakeImage({1000})));
    ASSERT_EQ(bench.RunToResult(), UPDATE_SUCCESS);
    EXPECT_EQ(device.WrittenData(), ExpectedFlash({1000}));
}

// A run that follows a withdrawn one on the still open port.
class AfterWithdrawal : public ::testing::Test {
protected:
    WorkerBench bench;
    sim::DeviceModel device{0x01, kFlashSize};
    std::string path = WriteTempFile("one.bin", MakeImage({1000}));

    void WithdrawWhenIdle() {
        bench.Withdraw();
        ASSERT_TRUE(bench.RunUntil([&] { return bench.worker.Context().state == STATE_IDLE; }));
        ASSERT_TRUE(bench.line.IsOpen());
    }
    size_t IdentifiesFrom(size_t first) const {
        size_t n = 0;
        const auto& frames = bench.line.Frames();
        for (size_t i = first; i < frames.size(); ++i) n += frames[i].IsControl(CONTROL_IDENTIFY) ? 1 : 0;
        return n;
    }
};

TEST_F(AfterWithdrawal, AReplyThatArrivedBeforeTheRunIsNotItsAnswer) {
    // The withdrawn run's device answers its identify request only after the withdrawal, and
    // refuses: read in the next run, that reply would end it with "Invalid Response".
    bench.line.SetScript([&](const WrittenFrame& frame, FakeLine& line) {
        if (frame.IsControl(CONTROL_IDENTIFY) && bench.line.Frames().size() == 1) return;  // held back
        line.Reply(AskDevice(device, frame));
    });
    bench.Request(path);
    ASSERT_TRUE(bench.RunUntil([&] { return bench.line.Frames().size() == 1; }));
    WithdrawWhenIdle();
    bench.line.ReplyFrame(FRAME_CONTROL, IdentityPayload(1, 0x01));

    const size_t before = bench.line.Frames().size();
    bench.Request(path);
    ASSERT_EQ(bench.RunToResult(), UPDATE_SUCCESS);
    EXPECT_EQ(IdentifiesFrom(before), 1u);
    EXPECT_EQ(bench.line.Discards(), 2);
}

TEST_F(AfterWithdrawal, HalfAFrameReadBeforeTheRunDoesNotSwallowItsFirstReply) {
    // The withdrawn run read the first half of a reply; the rest never comes. The next run's
    // identity reply must be read as a frame of its own, not as that reply's continuation.
    bench.line.SetScript([&](const WrittenFrame& frame, FakeLine& line) {
        auto reply = AskDevice(device, frame);
        if (frame.IsStage(STAGE_BEGIN) && device.Stats().begins == 1) reply.resize(12);
        line.Reply(reply);
    });
    bench.Request(path);
    // Begin is the second frame; well inside its reply wait, its half reply has been read.
    ASSERT_TRUE(bench.RunUntil([&] {
        const auto& frames = bench.line.Frames();
        return frames.size() == 2 && bench.clock.now > frames[1].time + 100;
    }));
    WithdrawWhenIdle();

    const size_t before = bench.line.Frames().size();
    bench.Request(path);
    ASSERT_EQ(bench.RunToResult(), UPDATE_SUCCESS);
    EXPECT_EQ(IdentifiesFrom(before), 1u) << "the identity reply was lost in a stale frame";
}

}  // namespace
}  // namespace tolvane::testing

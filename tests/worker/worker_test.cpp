// Whole update runs through the worker, pass by pass, against the simulated device or a
// scripted one, on a fake line with a fake clock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "tests/support/fake_line.h"
#include "tests/unit/sparse_file.h"
#include "tests/worker/longest_pass.h"
#include "tests/worker/worker_support.h"
#include "update/device/image_format.h"
#include "update/frame_layout.h"
#include "update/update_result.h"

namespace tolvane::testing {
namespace {

using tools::Bytes;

class WorkerRun : public ::testing::Test {
protected:
    WorkerBench bench;
    sim::DeviceModel device{0x01, kFlashSize};

    std::vector<WrittenFrame> FramesWhere(const std::function<bool(const WrittenFrame&)>& pick) const {
        std::vector<WrittenFrame> out;
        for (const auto& frame : bench.line.Frames()) {
            if (pick(frame)) out.push_back(frame);
        }
        return out;
    }
    std::vector<WrittenFrame> OfType(int type) const {
        return FramesWhere([type](const WrittenFrame& f) { return f.type == type; });
    }
    std::vector<WrittenFrame> Stages(uint8_t stage) const {
        return FramesWhere([stage](const WrittenFrame& f) { return f.IsStage(stage); });
    }
    std::vector<WrittenFrame> Identifies() const {
        return FramesWhere([](const WrittenFrame& f) { return f.IsControl(CONTROL_IDENTIFY); });
    }
};

TEST_F(WorkerRun, OneRegionGoesOutWithOnePauseAndEndsWithVerifiedFlash) {
    bench.line.AttachDevice(device);
    bench.Request(WriteTempFile("one.bin", MakeImage({1000})));

    ASSERT_EQ(bench.RunToResult(), UPDATE_SUCCESS);
    EXPECT_TRUE(device.Verified());
    EXPECT_EQ(device.WrittenData(), ExpectedFlash({1000}));

    const auto& frames = bench.line.Frames();
    ASSERT_EQ(frames.size(), 7u);
    EXPECT_TRUE(frames[0].IsControl(CONTROL_IDENTIFY));
    EXPECT_TRUE(frames[1].IsStage(STAGE_BEGIN));
    EXPECT_EQ(frames[2].type, FRAME_REGION_HEADER);
    EXPECT_EQ(frames[3].type, FRAME_REGION_DATA);
    EXPECT_EQ(frames[4].type, FRAME_REGION_DATA);
    EXPECT_TRUE(frames[5].IsStage(STAGE_END));
    EXPECT_TRUE(frames[6].IsStage(STAGE_VERIFY));
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].sequence, i) << "frame " << i;

    // A 1000-byte region goes out as 512 and 488 bytes at consecutive addresses.
    EXPECT_EQ(frames[3].DataAddress(), sim::FLASH_BASE);
    EXPECT_EQ(frames[3].DataLength(), 512u);
    EXPECT_EQ(frames[4].DataAddress(), sim::FLASH_BASE + 512);
    EXPECT_EQ(frames[4].DataLength(), 488u);

    // No pause before the first header; just over a second before the first data frame;
    // the end stage follows the last acknowledgement at once.
    EXPECT_EQ(frames[2].time, frames[1].time);
    EXPECT_GT(frames[3].time - frames[2].time, 1000u);
    EXPECT_LE(frames[3].time - frames[2].time, 1000u + SERIAL_READ_WAIT_MS);
    EXPECT_EQ(frames[5].time, frames[4].time);

    // Progress: 0 when the port opens, then offset*100/size with the header counted.
    EXPECT_EQ(bench.ProgressPositions(), (std::vector<int>{0, (256 + 512) * 100 / 1256, 100}));
    EXPECT_EQ(bench.events.back().kind, HostEvent::UpdateDone);
    EXPECT_FALSE(bench.line.IsOpen());
    EXPECT_FALSE(bench.host.Shared().m_updateRequested.IsPending());
    EXPECT_EQ(bench.host.Shared().m_portNumber.load(), 7);
    EXPECT_EQ(bench.host.Shared().PortPath(), "COM7");
}

TEST_F(WorkerRun, SilentDeviceGetsFourIdentifyRequestsThenTimeout) {
    bench.Request(WriteTempFile("one.bin", MakeImage({1000})));
    ASSERT_EQ(bench.RunToResult(), UPDATE_ERR_TIMEOUT);
    const auto identifies = Identifies();
    ASSERT_EQ(identifies.size(), 4u);
    for (size_t i = 1; i < identifies.size(); ++i) {
        EXPECT_GT(identifies[i].time - identifies[i - 1].time, 1000u);
        EXPECT_LE(identifies[i].time - identifies[i - 1].time, 1000u + SERIAL_READ_WAIT_MS);
    }
    // The clock has also run through the idle sleep of the pass that posted the result.
    const uint64_t sinceOpen = bench.clock.now - IDLE_SLEEP_MS - identifies[0].time;
    EXPECT_GT(sinceOpen, 4000u);
    EXPECT_LE(sinceOpen, 4000u + 4 * SERIAL_READ_WAIT_MS);
    EXPECT_FALSE(bench.line.IsOpen());
}

struct RefusalCase {
    const char* name;
    uint32_t sim::DeviceFaults::*fault;
    uint32_t count;
    int32_t expected;
    uint8_t stage;
    size_t expectedRequests;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class StageRefusals : public WorkerRun, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(StageRefusals, AreAnsweredAtOnceWhileTheBudgetLasts) {
    const RefusalCase& c = GetParam();
    device.Faults().*(c.fault) = c.count;
    bench.line.AttachDevice(device);
    bench.Request(WriteTempFile("one.bin", MakeImage({1000})));
    EXPECT_EQ(bench.RunToResult(), c.expected);
    const auto requests = Stages(c.stage);
    EXPECT_EQ(requests.size(), c.expectedRequests);
    // A refusal does not wait: the request goes out again in the pass that read it.
    for (size_t i = 1; i < requests.size(); ++i)
        EXPECT_LE(requests[i].time - requests[i - 1].time, SERIAL_READ_WAIT_MS);
}

INSTANTIATE_TEST_SUITE_P(Worker, StageRefusals,
                         ::testing::Values(RefusalCase{"BeginRefusedThreeTimes", &sim::DeviceFaults::refuseBegin, 3,
                                                       UPDATE_SUCCESS, STAGE_BEGIN, 4},
                                           RefusalCase{"BeginRefusedFourTimes", &sim::DeviceFaults::refuseBegin, 4,
                                                       UPDATE_ERR_OPERATION_FAILED, STAGE_BEGIN, 4},
                                           // One region leaves 8 of the 9 block units for the end stage.
                                           RefusalCase{"EndRefusedEightTimes", &sim::DeviceFaults::refuseEnd, 8,
                                                       UPDATE_SUCCESS, STAGE_END, 9},
                                           RefusalCase{"EndRefusedNineTimes", &sim::DeviceFaults::refuseEnd, 9,
                                                       UPDATE_ERR_OPERATION_FAILED, STAGE_END, 9}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(WorkerRun, FiveRegionsFitTheBudgetAndASixthTimesOut) {
    const std::vector<size_t> five = {300, 700, 1024, 513, 400};
    bench.line.AttachDevice(device);
    bench.Request(WriteTempFile("five.bin", MakeImage(five)));
    ASSERT_EQ(bench.RunToResult(), UPDATE_SUCCESS);
    EXPECT_EQ(device.WrittenData(), ExpectedFlash(five));

    // Sent anyway (--allow-more-regions), the sixth header meets an empty budget.
    sim::DeviceModel fresh{0x01, kFlashSize};
    bench.line.AttachDevice(fresh);
    bench.host.SetAllowMoreRegions(true);
    bench.Request(WriteTempFile("six.bin", MakeImage({300, 700, 1024, 513, 400, 600})));
    ASSERT_EQ(bench.RunToResult(), UPDATE_ERR_TIMEOUT);
    EXPECT_EQ(fresh.Stats().headers, 5u);
}

// An image that cannot finish is refused before the device is asked to begin: nothing after
// the identify request, and the result says how many regions it has. For a container it is
// the device's own sections that count.
TEST_F(WorkerRun, MoreThanFiveRegionsAreRefusedBeforeBegin) {
    const Bytes six = MakeImage({300, 700, 1024, 513, 400, 600});
    const Bytes seven = MakeImage({300, 300, 300, 300, 300, 300, 300});
    struct Case {
        const char* name;
        Bytes file;
        size_t regions;
    };
    const std::vector<Case> cases = {
        {"Image", six, 6},
        {"OwnSectionOfSeven", tools::BuildContainer({{0x02, MakeImage({300})}, {0x01, seven}}), 7},
        {"OwnAndCommonSections",
         tools::BuildContainer({{0x01, MakeImage({300, 300})}, {0xFF, MakeImage({300, 300, 300, 300})}}), 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::DeviceModel fresh{0x01, kFlashSize};
        bench.line.AttachDevice(fresh);
        const size_t framesBefore = bench.line.Frames().size();
        bench.Request(WriteTempFile("many.bin", c.file));
        ASSERT_EQ(bench.RunToResult(), UPDATE_ERR_BROKEN_PACKAGE);
        EXPECT_EQ(bench.events.back().outcome.regionsRefused, std::optional<size_t>(c.regions));
        ASSERT_EQ(bench.line.Frames().size(), framesBefore + 1) << "a frame after identify";
        EXPECT_TRUE(bench.line.Frames().back().IsControl(CONTROL_IDENTIFY));
        EXPECT_EQ(fresh.Stats().begins, 0u);
    }
    // Another variant's section of seven regions does not count against this device.
    sim::DeviceModel other{0x02, kFlashSize};
    bench.line.AttachDevice(other);
    bench.Request(WriteTempFile("other.bin", cases[1].file));
    ASSERT_EQ(bench.RunToResult(), UPDATE_SUCCESS);
    EXPECT_EQ(bench.events.back().outcome.regionsRefused, std::nullopt);
}

TEST_F(WorkerRun, WrongEchoIsARefusalAndTheSameDataFrameGoesAgain) {
    device.Faults().wrongEcho = 1;
    bench.line.AttachDevice(device);
    bench.Request(WriteTempFile("one.bin", MakeImage({1000})));
    ASSERT_EQ(bench.RunToResult(), UPDATE_SUCCESS);
    const auto data = OfType(FRAME_REGION_DATA);
    ASSERT_EQ(data.size(), 3u);
    EXPECT_EQ(data[0].payload, data[1].payload);
    EXPECT_NE(data[0].sequence, data[1].sequence);
    EXPECT_EQ(data[2].DataAddress(), sim::FLASH_BASE + 512);
    EXPECT_EQ(device.WrittenData(), ExpectedFlash({1000}));
}

TEST_F(WorkerRun, VerifyRestartReopensOnTheThirdTryWithTheBudgetUnchanged) {
    device.Faults().restartOnVerify = 1;
    bench.line.SetScript([&](const WrittenFrame& frame, FakeLine& line) {
        line.Reply(AskDevice(device, frame));
        if (device.TakeRestartRequest()) {
            const uint64_t back = bench.clock.now + 2500;
            line.openable = [&clock = bench.clock, back](int) { return clock.now.load() >= back; };
        }
    });
    bench.Request(WriteTempFile("one.bin", MakeImage({1000})));
    const int openCallsBefore = 1;
    ASSERT_EQ(bench.RunToResult(), UPDATE_SUCCESS);
    EXPECT_EQ(bench.line.OpenCalls() - openCallsBefore, 3);
    EXPECT_EQ(bench.line.Opens(), 2);
    const auto verifies = Stages(STAGE_VERIFY);
    ASSERT_EQ(verifies.size(), 2u);
    EXPECT_GE(verifies[1].time - verifies[0].time, 3000u);
    EXPECT_EQ(bench.worker.Context().retryBudget, VERIFY_RETRY_BUDGET);
}

TEST_F(WorkerRun, StopMidTransferKeepsThePortAndTheNextRunContinuesTheSequence) {
    bench.line.AttachDevice(device);
    const std::string path = WriteTempFile("big.bin", MakeImage({8000}));
    bench.Request(path);
    ASSERT_TRUE(bench.RunUntil([&] { return OfType(FRAME_REGION_DATA).size() >= 4; }));
    bench.Withdraw();
    ASSERT_TRUE(bench.RunUntil([&] { return bench.worker.Context().state == STATE_IDLE; }));
    EXPECT_EQ(bench.ResultCount(), 0);
    EXPECT_EQ(bench.ProgressPositions().back(), 0);
    EXPECT_TRUE(bench.line.IsOpen());
    const uint8_t lastSequence = bench.line.Frames().back().sequence;
    const size_t framesBefore = bench.line.Frames().size();

    bench.Request(path);
    ASSERT_EQ(bench.RunToResult(), UPDATE_SUCCESS);
    EXPECT_EQ(bench.line.Opens(), 1);
    const WrittenFrame& first = bench.line.Frames()[framesBefore];
    EXPECT_TRUE(first.IsControl(CONTROL_IDENTIFY));
    EXPECT_EQ(first.sequence, static_cast<uint8_t>(lastSequence + 1));
    EXPECT_EQ(device.WrittenData(), ExpectedFlash({8000}));
}

// The package was read when the update was asked for: a file removed or replaced before the
// device has identified itself changes nothing that is sent.
TEST_F(WorkerRun, PackageRemovedOrReplacedAfterTheRequestIsNotReadAgain) {
    const std::vector<size_t> sizes = {1000, 600};
    for (const bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replaced" : "removed");
        sim::DeviceModel fresh{0x01, kFlashSize};
        const std::string path = WriteTempFile("gone.bin", MakeImage(sizes));
        bench.line.SetScript([&](const WrittenFrame& frame, FakeLine& line) {
            if (frame.IsControl(CONTROL_IDENTIFY)) {
                std::filesystem::remove(path);
                if (replace) WriteTempFile("gone.bin", MakeImage({3000}, 99));
            }
            line.Reply(AskDevice(fresh, frame));
        });
        bench.Request(path);
        ASSERT_EQ(bench.RunToResult(), UPDATE_SUCCESS);
        EXPECT_EQ(fresh.WrittenData(), ExpectedFlash(sizes));
    }
}

// A host that could not read the package asks anyway: the run ends with why, before begin.
TEST_F(WorkerRun, RequestWithoutAPackageEndsWithTheHostsReasonBeforeBegin) {
    for (const UpdateResult unread : {UPDATE_ERR_FILE_SYSTEM, UPDATE_ERR_MEMORY}) {
        bench.line.AttachDevice(device);
        bench.host.PublishSelection(7u);
        bench.host.Shared().m_updateRequested.RequestUnread(unread);
        EXPECT_EQ(bench.RunToResult(), unread);
        EXPECT_TRUE(Stages(STAGE_BEGIN).empty());
    }
}

TEST_F(WorkerRun, PackageIsReadOnceAndSentAsItWasChecked) {
    // The file changes while the device is asked to begin: the run sends what it read and
    // checked when the device identified itself, and does not read the file again.
    const std::vector<size_t> sizes = {1000, 700};
    const std::string path = WriteTempFile("changing.bin", MakeImage(sizes));
    bench.line.SetScript([&](const WrittenFrame& frame, FakeLine& line) {
        if (frame.IsStage(STAGE_BEGIN)) {
            std::ofstream(path, std::ios::binary | std::ios::trunc) << "not firmware";
        }
        line.Reply(AskDevice(device, frame));
    });
    bench.Request(path);
    ASSERT_EQ(bench.RunToResult(), UPDATE_SUCCESS);
    EXPECT_EQ(device.WrittenData(), ExpectedFlash(sizes));
}

TEST_F(WorkerRun, ContainerSendsOnlyTheSectionsForTheDevicesVariant) {
    sim::DeviceModel variant2{0x02, kFlashSize};
    bench.line.AttachDevice(variant2);
    const Bytes forOne = MakeImage({900}, 10);
    const Bytes forTwo = MakeImage({1500, 600}, 20);
    bench.Request(WriteTempFile("pkg.bin", tools::BuildContainer({{0x01, forOne}, {0x02, forTwo}})));
    ASSERT_EQ(bench.RunToResult(), UPDATE_SUCCESS);
    EXPECT_EQ(variant2.WrittenData(), ExpectedFlash({1500, 600}, 20));
    EXPECT_EQ(bench.host.Shared().m_deviceVariant.load(), 0x02);
}

TEST_F(WorkerRun, UnexpectedRepliesInTheWrongStateAreIgnored) {
    // A status reply while waiting for the identity, and an identity reply while waiting for
    // a status reply: both dropped, and the run completes by the timeout rule's resend.
    int identifies = 0;
    bench.line.SetScript([&](const WrittenFrame& frame, FakeLine& line) {
        if (frame.IsControl(CONTROL_IDENTIFY) && identifies++ == 0) {
            line.ReplyFrame(FRAME_STATUS, StatusPayload(0));
            return;
        }
        if (frame.IsStage(STAGE_BEGIN)) line.ReplyFrame(FRAME_CONTROL, IdentityPayload(0, 0x01));
        line.Reply(AskDevice(device, frame));
    });
    bench.Request(WriteTempFile("one.bin", MakeImage({1000})));
    ASSERT_EQ(bench.RunToResult(), UPDATE_SUCCESS);
    const auto ids = Identifies();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_GT(ids[1].time - ids[0].time, 1000u);
}

TEST_F(WorkerRun, TwoBadRepliesInOneReadPostOneResult) {
    bench.line.SetScript([&](const WrittenFrame& frame, FakeLine& line) {
        if (!frame.IsControl(CONTROL_IDENTIFY)) return;
        line.ReplyFrame(FRAME_CONTROL, IdentityPayload(1, 0x01));
        line.ReplyFrame(FRAME_STATUS, StatusPayload(0), 0);
    });
    bench.Request(WriteTempFile("one.bin", MakeImage({1000})));
    ASSERT_EQ(bench.RunToResult(), UPDATE_ERR_INVALID_RESPONSE);
    bench.Withdraw();
    for (int i = 0; i < 50; ++i) bench.worker.RunPass();
    EXPECT_EQ(bench.ResultCount() + (bench.host.TryTakeEvent() ? 1 : 0), 1);
}

TEST_F(WorkerRun, LateDuplicateRepliesToResentBlocksAreNotCountedTwice) {
    // The device answers the first region header late, after the worker has sent it again;
    // both answers arrive, and only the first may move the image position.
    bool delayed = false;
    bench.line.SetScript([&](const WrittenFrame& frame, FakeLine& line) {
        const auto reply = AskDevice(device, frame);
        if (frame.type == FRAME_REGION_HEADER && !delayed) {
            delayed = true;
            line.Reply(reply, 1100);
            return;
        }
        line.Reply(reply, frame.type == FRAME_REGION_HEADER ? 1100 : 0);
    });
    bench.Request(WriteTempFile("one.bin", MakeImage({3000, 2000})));
    ASSERT_EQ(bench.RunToResult(), UPDATE_SUCCESS);
    EXPECT_EQ(device.WrittenData(), ExpectedFlash({3000, 2000}));
}

TEST_F(WorkerRun, VerifyRefusedAgainAndAgainEndsInsteadOfLoopingForEver) {
    device.Faults().refuseVerify = 1000;
    bench.line.AttachDevice(device);
    bench.Request(WriteTempFile("one.bin", MakeImage({1000})));
    ASSERT_EQ(bench.RunToResult(), UPDATE_ERR_VERIFICATION);
    EXPECT_EQ(Stages(STAGE_VERIFY).size(), 1u + VERIFY_REOPEN_ROUNDS);
}

// Every reported failure, by the condition that causes it.
struct FailureCase {
    const char* name;
    std::function<Bytes()> image;
    std::function<void(WorkerRun&, sim::DeviceModel&, FakeLine&, const std::string&)> setup;
    int32_t expected;
    // The package is refused as soon as the device has said its variant: no begin request.
    bool refusedBeforeBegin = false;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class WorkerFailures : public WorkerRun, public ::testing::WithParamInterface<FailureCase> {
protected:
    void Arrange(const FailureCase& c) {
        const std::string path = WriteTempFile("image.bin", c.image());
        bench.line.AttachDevice(device);
        c.setup(*this, device, bench.line, path);
        bench.Request(path);
    }
};

TEST_P(WorkerFailures, EndTheRunWithTheirCode) {
    const FailureCase& c = GetParam();
    Arrange(c);
    EXPECT_EQ(bench.RunToResult(), c.expected);
    EXPECT_EQ(bench.ResultCount(), 1);
    EXPECT_FALSE(bench.line.IsOpen());
    EXPECT_FALSE(bench.host.Shared().m_updateRequested.IsPending());
    EXPECT_EQ(bench.worker.Context().state, STATE_IDLE);
    EXPECT_TRUE(bench.worker.Context().image.Empty());
    if (c.refusedBeforeBegin) {
        EXPECT_TRUE(Stages(STAGE_BEGIN).empty()) << "begin written for a package that was refused";
        EXPECT_EQ(device.Stats().begins, 0u);
        EXPECT_EQ(Identifies().size(), 1u);
    }
}

Bytes OneRegion() { return MakeImage({1000}); }

// Replies to `frame` as the device would, but replaces the reply with `payload` when `pick` matches.
auto Override(const std::function<bool(const WrittenFrame&)>& pick, uint8_t type, const std::vector<uint8_t>& payload) {
    return [=](WorkerRun&, sim::DeviceModel& device, FakeLine& line, const std::string&) {
        line.SetScript([=, &device](const WrittenFrame& frame, FakeLine& l) {
            const auto reply = AskDevice(device, frame);
            if (pick(frame)) {
                l.ReplyFrame(type, payload);
            } else {
                l.Reply(reply);
            }
        });
    };
}

const auto kNothing = [](WorkerRun&, sim::DeviceModel&, FakeLine&, const std::string&) {};
const auto kIsIdentify = [](const WrittenFrame& f) { return f.IsControl(CONTROL_IDENTIFY); };
const auto kIsBegin = [](const WrittenFrame& f) { return f.IsStage(STAGE_BEGIN); };
const auto kIsHeader = [](const WrittenFrame& f) { return f.type == FRAME_REGION_HEADER; };

INSTANTIATE_TEST_SUITE_P(
    Worker, WorkerFailures,
    ::testing::Values(
        FailureCase{"PortCannotOpen", OneRegion,
                    [](WorkerRun&, sim::DeviceModel&, FakeLine& line, const std::string&) {
                        line.openable = [](int) { return false; };
                    },
                    UPDATE_ERR_OPEN_PORT},
        FailureCase{"ShortWrite", OneRegion,
                    [](WorkerRun&, sim::DeviceModel&, FakeLine& line, const std::string&) { line.writeLimit = 3; },
                    UPDATE_ERR_COMM},
        FailureCase{"IdentityWithNonzeroStatus", OneRegion,
                    Override(kIsIdentify, FRAME_CONTROL, IdentityPayload(1, 0x01)), UPDATE_ERR_INVALID_RESPONSE},
        FailureCase{"IdentityOf128Bytes", OneRegion,
                    Override(kIsIdentify, FRAME_CONTROL, IdentityPayload(0, 0x01, 128)), UPDATE_ERR_INVALID_RESPONSE},
        FailureCase{"StatusOf31Bytes", OneRegion, Override(kIsBegin, FRAME_STATUS, std::vector<uint8_t>(31, 0)),
                    UPDATE_ERR_INVALID_RESPONSE},
        FailureCase{"BlockReplyOfAnotherKind", OneRegion, Override(kIsHeader, FRAME_STATUS, StatusPayload(0, 7)),
                    UPDATE_ERR_INVALID_RESPONSE},
        FailureCase{"HeaderRefusedPastTheBudget", OneRegion,
                    [](WorkerRun&, sim::DeviceModel& d, FakeLine&, const std::string&) { d.Faults().refuseBlock = 100; },
                    UPDATE_ERR_NOT_ALLOWED},
        FailureCase{"DataRefusedPastTheBudget", OneRegion,
                    [](WorkerRun&, sim::DeviceModel& d, FakeLine& line, const std::string&) {
                        line.SetScript([&d](const WrittenFrame& frame, FakeLine& l) {
                            if (frame.type == FRAME_REGION_DATA) d.Faults().refuseBlock = 100;
                            l.Reply(AskDevice(d, frame));
                        });
                    },
                    UPDATE_ERR_PROGRAMMING},
        FailureCase{"WrongEchoPastTheBudget", OneRegion,
                    [](WorkerRun&, sim::DeviceModel& d, FakeLine&, const std::string&) { d.Faults().wrongEcho = 100; },
                    UPDATE_ERR_PROGRAMMING},
        FailureCase{"VerifyPortNeverBack", OneRegion,
                    [](WorkerRun& run, sim::DeviceModel& d, FakeLine& line, const std::string&) {
                        d.Faults().restartOnVerify = 1;
                        line.SetScript([&d, &run](const WrittenFrame& frame, FakeLine& l) {
                            l.Reply(AskDevice(d, frame));
                            if (d.TakeRestartRequest()) l.openable = [](int) { return false; };
                            (void)run;
                        });
                    },
                    UPDATE_ERR_VERIFICATION},
        FailureCase{"VerifyRefusedAfterItsBudgetWentOnTimeouts", OneRegion,
                    [](WorkerRun&, sim::DeviceModel& d, FakeLine& line, const std::string&) {
                        int verifies = 0;
                        line.SetScript([&d, verifies](const WrittenFrame& frame, FakeLine& l) mutable {
                            if (frame.IsStage(STAGE_VERIFY) && verifies++ < 6) return;  // silent
                            if (frame.IsStage(STAGE_VERIFY)) {
                                l.ReplyFrame(FRAME_STATUS, StatusPayload(1));
                                return;
                            }
                            l.Reply(AskDevice(d, frame));
                        });
                    },
                    UPDATE_ERR_VERIFICATION},
        FailureCase{"ImageOf256Bytes", [] { return RegionData(256, 3); }, kNothing, UPDATE_ERR_BROKEN_PACKAGE, true},
        FailureCase{"EmptyFile", [] { return Bytes{}; }, kNothing, UPDATE_ERR_BROKEN_PACKAGE, true},
        FailureCase{"MissingFile", OneRegion,
                    [](WorkerRun&, sim::DeviceModel&, FakeLine&, const std::string& path) { std::filesystem::remove(path); },
                    UPDATE_ERR_FILE_SYSTEM, true},
        FailureCase{"DirectoryAsPackage", OneRegion,
                    [](WorkerRun&, sim::DeviceModel&, FakeLine&, const std::string& path) {
                        std::filesystem::remove(path);
                        std::filesystem::create_directory(path);
                    },
                    UPDATE_ERR_FILE_SYSTEM, true},
        FailureCase{"FileOfFourGigabytes", OneRegion,
                    [](WorkerRun&, sim::DeviceModel&, FakeLine&, const std::string& path) {
                        ASSERT_TRUE(unit::MakeSparseFile(path, uint64_t{1} << 32));
                    },
                    UPDATE_ERR_MEMORY, true},
        FailureCase{"RegionRunsPastTheImage",
                    [] {
                        Bytes image = OneRegion();
                        image.resize(image.size() - 10);
                        return image;
                    },
                    kNothing, UPDATE_ERR_BROKEN_PACKAGE},
        FailureCase{"DigestDiffers", OneRegion,
                    [](WorkerRun&, sim::DeviceModel& d, FakeLine&, const std::string&) { d.Faults().wrongDigest = 1; },
                    UPDATE_ERR_BROKEN_PACKAGE},
        FailureCase{"FewBytesAfterARegion",
                    [] {
                        Bytes image = OneRegion();
                        image.resize(image.size() + 200, 0xEE);
                        return image;
                    },
                    kNothing, UPDATE_ERR_BROKEN_PACKAGE},
        FailureCase{"NoSectionForTheVariant",
                    [] { return tools::BuildContainer({{0x05, OneRegion()}}); }, kNothing, UPDATE_ERR_BROKEN_PACKAGE, true},
        FailureCase{"TimeoutWaitingForData", OneRegion,
                    [](WorkerRun&, sim::DeviceModel& d, FakeLine& line, const std::string&) {
                        line.SetScript([&d](const WrittenFrame& frame, FakeLine& l) {
                            if (frame.type != FRAME_REGION_DATA) l.Reply(AskDevice(d, frame));
                        });
                    },
                    UPDATE_ERR_TIMEOUT}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// What the worker hands over with the result beside the code: the request it was on, what
// the port said, and how the block budget went when it ran out in a pause.
struct OutcomeCase {
    const char* name;
    std::vector<size_t> regions;
    std::function<void(sim::DeviceModel&, FakeLine&)> setup;
    int32_t code;
    SentRequest request;
    LineFault fault;
    std::optional<PauseBudgetSpent> pauseBudget;
};

void PrintTo(const OutcomeCase& c, std::ostream* out) { *out << c.name; }

class WorkerOutcomes : public WorkerRun, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(WorkerOutcomes, SayWhereTheRunStoodAndWhy) {
    const OutcomeCase& c = GetParam();
    bench.line.AttachDevice(device);
    c.setup(device, bench.line);
    // An image of more regions than one update sends goes only as a person asks it to.
    bench.host.SetAllowMoreRegions(c.regions.size() > MAX_REGIONS_PER_UPDATE);
    bench.Request(WriteTempFile("image.bin", MakeImage(c.regions)));
    ASSERT_EQ(bench.RunToResult(), c.code);
    const RunOutcome& outcome = bench.events.back().outcome;
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.lastRequest.stage, c.request.stage);
    EXPECT_EQ(outcome.lastRequest.address, c.request.address);
    EXPECT_EQ(outcome.lastRequest.length, c.request.length);
    EXPECT_EQ(outcome.line.fault, c.fault);
    ASSERT_EQ(outcome.pauseBudget.has_value(), c.pauseBudget.has_value());
    if (c.pauseBudget) {
        EXPECT_EQ(outcome.pauseBudget->regionsNamed, c.pauseBudget->regionsNamed);
        EXPECT_EQ(outcome.pauseBudget->pauses, c.pauseBudget->pauses);
        EXPECT_EQ(outcome.pauseBudget->resends, c.pauseBudget->resends);
    }
    // The host could follow the request as it went: the stage a live view shows.
    const SentRequest shown = bench.host.Shared().LastRequest();
    EXPECT_EQ(shown.stage, outcome.lastRequest.stage);
    EXPECT_EQ(shown.address, outcome.lastRequest.address);
}

const auto kWholeDevice = [](sim::DeviceModel&, FakeLine&) {};

INSTANTIATE_TEST_SUITE_P(
    Worker, WorkerOutcomes,
    ::testing::Values(OutcomeCase{"SilentFromTheStart",
                                  {1000},
                                  [](sim::DeviceModel&, FakeLine& line) { line.SetScript(nullptr); },
                                  UPDATE_ERR_TIMEOUT,
                                  {RequestStage::Identify},
                                  LineFault::None,
                                  std::nullopt},
                      OutcomeCase{"SilentAtTheFirstDataFrame",
                                  {1000},
                                  [](sim::DeviceModel& d, FakeLine& line) {
                                      line.SetScript([&d](const WrittenFrame& frame, FakeLine& l) {
                                          if (frame.type != FRAME_REGION_DATA) l.Reply(AskDevice(d, frame));
                                      });
                                  },
                                  UPDATE_ERR_TIMEOUT,
                                  {RequestStage::RegionData, sim::FLASH_BASE, 512},
                                  LineFault::None,
                                  std::nullopt},
                      OutcomeCase{"HeaderNotTaken",
                                  {1000},
                                  [](sim::DeviceModel& d, FakeLine& line) {
                                      line.SetScript([&d](const WrittenFrame& frame, FakeLine& l) {
                                          l.Reply(AskDevice(d, frame));
                                          if (frame.IsStage(STAGE_BEGIN)) l.writeLimit = 3;
                                      });
                                  },
                                  UPDATE_ERR_COMM,
                                  {RequestStage::RegionHeader},
                                  LineFault::None,
                                  std::nullopt},
                      // Pulled out after its third data frame went out: nothing answers, and the resend is
                      // not taken.
                      OutcomeCase{"UnpluggedMidTransfer",
                                  {3000},
                                  [](sim::DeviceModel& d, FakeLine& line) {
                                      int dataFrames = 0;
                                      line.SetScript([&d, dataFrames](const WrittenFrame& frame, FakeLine& l) mutable {
                                          if (frame.type == FRAME_REGION_DATA && ++dataFrames == 3) {
                                              l.failure = LineError{LineFault::Gone, "COM7: gone"};
                                              return;
                                          }
                                          l.Reply(AskDevice(d, frame));
                                      });
                                  },
                                  UPDATE_ERR_COMM,
                                  {RequestStage::RegionData, sim::FLASH_BASE + 1024, 512},
                                  LineFault::Gone,
                                  std::nullopt},
                      // The device answers everything; the pauses of five regions spend the budget, and the
                      // sixth header meets an empty one.
                      OutcomeCase{"SixRegions",
                                  {300, 300, 300, 300, 300, 300},
                                  kWholeDevice,
                                  UPDATE_ERR_TIMEOUT,
                                  {RequestStage::RegionData, sim::FLASH_BASE + 4 * 4096, 300},
                                  LineFault::None,
                                  PauseBudgetSpent{5, 9, 0}},
                      // One refused header leaves five regions one unit short: the pause before the last
                      // region's data finds the budget empty.
                      OutcomeCase{"FiveRegionsAndARefusal",
                                  {300, 300, 300, 300, 300},
                                  [](sim::DeviceModel& d, FakeLine&) { d.Faults().refuseBlock = 1; },
                                  UPDATE_ERR_TIMEOUT,
                                  {RequestStage::RegionHeader},
                                  LineFault::None,
                                  PauseBudgetSpent{5, 8, 1}}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(WorkerThread, LeavesAfterOnePassWhenStoppedWhileIdleAndClosesThePort) {
    FakeClock clock;
    FakeLine line(clock);
    HostMailbox host(line);
    ASSERT_TRUE(line.Open(7));
    host.Shared().m_stopWorker.store(1);
    const uint64_t start = clock.now.load();
    EXPECT_EQ(UpdateWorkerThread(host, clock), 0u);
    EXPECT_EQ(host.Shared().m_workerExited.load(), 1);
    EXPECT_FALSE(line.IsOpen());
    EXPECT_EQ(clock.now - start, IDLE_SLEEP_MS);
}

// The wait when the window closes is bounded by the longest pass. Each case runs a whole run
// pass by pass and times every pass on the fake clock; the verify-restart cases are the ones
// that reach the bound's reopen term.
class WorkerPasses;

struct PassCase {
    const char* name;
    std::function<void(WorkerPasses&)> arrange;  // sets up the line and the device
    int32_t expected;
    uint64_t expectedLongestPass;  // 0: only the bound is checked
    int expectedOpenCalls;         // 0: not checked
};

void PrintTo(const PassCase& c, std::ostream* out) { *out << c.name; }

class WorkerPasses : public WorkerRun, public ::testing::WithParamInterface<PassCase> {
public:
    using WorkerRun::bench;
    using WorkerRun::device;

    // The device answers after `delay`; after a verify restart the port opens again once the
    // clock reaches `restartFor` past the refusal (never, with UINT64_MAX).
    void Restarting(uint64_t restartFor, uint32_t delay) {
        device.Faults().restartOnVerify = 1;
        bench.line.SetScript([this, restartFor, delay](const WrittenFrame& frame, FakeLine& line) {
            line.Reply(AskDevice(device, frame), delay);
            if (device.TakeRestartRequest()) {
                const uint64_t back = restartFor == UINT64_MAX ? UINT64_MAX : bench.clock.now + restartFor;
                line.openable = [&clock = bench.clock, back](int) { return clock.now.load() >= back; };
            }
        });
    }
};

TEST_P(WorkerPasses, NoPassOutlastsTheLongestBlockingPiece) {
    const PassCase& c = GetParam();
    c.arrange(*this);
    bench.Request(WriteTempFile("two.bin", MakeImage({1500, 700})));
    uint64_t passStart = bench.clock.now;
    uint64_t longest = 0;
    ASSERT_TRUE(bench.RunUntil([&] {
        longest = std::max(longest, bench.clock.now - passStart);
        passStart = bench.clock.now;
        return bench.ResultCount() > 0;
    }));
    EXPECT_EQ(bench.events.back().outcome.code, c.expected);
    EXPECT_LE(longest, kLongestPassMs);
    if (c.expectedLongestPass != 0) {
        EXPECT_EQ(longest, c.expectedLongestPass);
    }
    if (c.expectedOpenCalls != 0) {
        EXPECT_EQ(bench.line.OpenCalls(), c.expectedOpenCalls);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Worker, WorkerPasses,
    ::testing::Values(
        PassCase{"WholeRun", [](WorkerPasses& run) { run.bench.line.AttachDevice(run.device, SERIAL_READ_WAIT_MS); },
                 UPDATE_SUCCESS, SERIAL_READ_WAIT_MS + IDLE_SLEEP_MS, 1},
        PassCase{"SilentDevice", [](WorkerPasses&) {}, UPDATE_ERR_TIMEOUT, 0, 1},
        // The refusal is read after the full read wait; nine pauses; the run ends and idles.
        PassCase{"VerifyRestartNeverBack", [](WorkerPasses& run) { run.Restarting(UINT64_MAX, SERIAL_READ_WAIT_MS); },
                 UPDATE_ERR_VERIFICATION,
                 SERIAL_READ_WAIT_MS + VERIFY_REOPEN_TRIES* uint64_t{VERIFY_REOPEN_PAUSE_MS} + IDLE_SLEEP_MS,
                 1 + VERIFY_REOPEN_TRIES},
        PassCase{"VerifyRestartBackOnTheThirdTry", [](WorkerPasses& run) { run.Restarting(2500, SERIAL_READ_WAIT_MS); },
                 UPDATE_SUCCESS, SERIAL_READ_WAIT_MS + 3 * uint64_t{VERIFY_REOPEN_PAUSE_MS}, 1 + 3},
        // Two refusals in one read start one reopen loop, not two: after the first the state
        // is no longer waiting for verify, so the second is ignored.
        PassCase{"TwoVerifyRefusalsInOneRead",
                 [](WorkerPasses& run) {
                     run.bench.line.SetScript([&run](const WrittenFrame& frame, FakeLine& line) {
                         if (!frame.IsStage(STAGE_VERIFY)) {
                             line.Reply(AskDevice(run.device, frame));
                             return;
                         }
                         std::vector<uint8_t> twice;
                         for (int i = 0; i < 2; ++i) {
                             std::vector<uint8_t> one(STATUS_REPLY_LENGTH + FRAME_OVERHEAD);
                             one[FRAME_HEADER_SIZE] = 1;  // refused
                             SealFrame(one.data(), static_cast<uint8_t>(i), FRAME_STATUS, STATUS_REPLY_LENGTH);
                             twice.insert(twice.end(), one.begin(), one.end());
                         }
                         line.Reply(twice);
                         line.openable = [](int) { return false; };
                     });
                 },
                 UPDATE_ERR_VERIFICATION, VERIFY_REOPEN_TRIES* uint64_t{VERIFY_REOPEN_PAUSE_MS} + IDLE_SLEEP_MS,
                 1 + VERIFY_REOPEN_TRIES}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// The stop flag set by another thread at many points of a run, from before the first frame
// to after the result: the worker always leaves, closes the port, raises m_workerExited, and
// writes at most one frame after the flag was set (the rest of its pass, or one more pass).
TEST(WorkerThread, StopFromAnotherThreadAtManyPointsOfARun) {
    const std::string path = WriteTempFile("two.bin", MakeImage({1500, 700}));
    for (int target = 0; target < 20; ++target) {
        SCOPED_TRACE(target);
        FakeClock clock;
        FakeLine line(clock);
        HostMailbox host(line);
        sim::DeviceModel device(0x01, kFlashSize);
        std::atomic<int> framesWritten{0};
        std::atomic<int> framesAfterStop{0};
        line.SetScript([&](const WrittenFrame& frame, FakeLine& l) {
            if (host.Shared().m_stopWorker.load() != 0) ++framesAfterStop;
            l.Reply(AskDevice(device, frame), 2);
            ++framesWritten;
        });
        host.PublishSelection(7u);
        host.Shared().m_updateRequested.Request(PackageFromFile(path));
        std::thread worker([&] { UpdateWorkerThread(host, clock); });
        // A whole run writes 11 frames; the later targets stop it after its result.
        bool ended = false;
        while (!ended && framesWritten.load() < target) {
            if (auto event = host.WaitEvent(1)) ended = event->kind == HostEvent::UpdateDone;
        }
        host.Shared().m_stopWorker.store(1);
        worker.join();
        EXPECT_EQ(host.Shared().m_workerExited.load(), 1);
        EXPECT_FALSE(line.IsOpen());
        EXPECT_EQ(line.Opens(), line.Closes());
        EXPECT_LE(framesAfterStop.load(), 1);
    }
}

}  // namespace
}  // namespace tolvane::testing

// The user-interface thread and the worker meeting on the shared block with real threads:
// port notices handled while the worker records, opens and closes ports, and Stop pressed at
// many points of a run. Run under ThreadSanitizer these show any unguarded access; in every
// build they check what the user sees and that the port ends as the rules say.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "serial/com_number.h"
#include "tests/app/close_moments.h"
#include "tests/app/threaded_dialog.h"
#include "update/device/image_format.h"
#include "update/update_result.h"

namespace tolvane::testing {
namespace {

constexpr uint32_t kSeed = 0x5709;
const std::string kUnsignedSuccess = "Upgrade Successful\n\n" + std::string(UNSIGNED_PACKAGE_NOTE);

std::string SmallImage() {
    std::vector<tools::Region> regions = {{sim::FLASH_BASE, tools::PatternBytes(700, 9), "a"}};
    return WriteTempFile("fw.bin", tools::BuildImage(regions));
}

DeviceChangeNotice Notice(uint32_t event, const std::string& name) {
    return DeviceChangeNotice{event, true, NOTICE_DEVICE_TYPE_PORT, name};
}

// The list shows "<None>", COM7 and COM12 and selects one of them, whatever the notices met.
void ExpectListIntact(ThreadedDialog& ui) {
    SortedListModel& list = ui.dialog->PortList();
    ASSERT_EQ(list.Count(), 3);
    const int selected = list.GetCurSel();
    ASSERT_GE(selected, 0);
    EXPECT_TRUE(std::set<int>({0, 7, 12}).count(ComNumberOf(list.GetItemData(selected))));
}

TEST(DialogRaces, PortNoticesWhileTheWorkerOpensAndClosesPorts) {
    // Most runs end right after the identity reply (one byte short); some cannot open their
    // port because COM12 has gone; some run whole. So the worker keeps recording port numbers
    // and opening and closing the port while notices come in.
    std::atomic<bool> com12Present{true};
    ThreadedBench bench;
    bench.Locked([&] {
        bench.fake.openable = [&com12Present](int number) {
            return number == 7 || (number == 12 && com12Present.load());
        };
        return 0;
    });
    ThreadedDialog ui(bench);
    ui.Start();
    ui.ChooseFirmware(SmallImage());
    // A result is one of these; which reply comes one byte short (the identity reply, or the
    // status reply to begin or to any data frame) depends on where a stopped run before it left
    // the device, so the short reply is judged by its words, not by the request it answered.
    const std::string shortReply = "; check that the device on this port is a Quarnel device and restart it.";
    auto expected = [&](const std::string& box) {
        if (box == kUnsignedSuccess || box == "Error Opening Port") return true;
        const std::string head = "Invalid Response\n\nWhile waiting for the reply to the ";
        if (box.rfind(head, 0) != 0 || box.size() < shortReply.size() ||
            box.compare(box.size() - shortReply.size(), shortReply.size(), shortReply) != 0) {
            return false;
        }
        return box.find(", the device sent an identity reply of 128 bytes (one of 129 is expected)") !=
                   std::string::npos ||
               box.find(", the device sent a status reply of 31 bytes (one of 32 is expected)") != std::string::npos;
    };
    const std::vector<std::string> names = {"COM7", "COM12", "\\\\.\\COM12", "\\\\.\\COM7", "COM3"};

    std::mt19937 rng(kSeed);
    auto chance = [&rng](int in) { return std::uniform_int_distribution<int>(1, in)(rng) == 1; };
    int updates = 0;
    // At least 1500 steps, and on a busy machine, where the worker gets fewer turns, more: until
    // it has opened the port often enough to have met the notices in every state.
    auto opens = [&bench] { return bench.Locked([&bench] { return bench.fake.Opens(); }); };
    for (int step = 0; step < 1500 || (opens() <= 60 && step < 50000); ++step) {
        ui.dialog->PumpWorkerEvents();
        ui.DeliverNotices();
        if (!ui.Updating()) {
            ui.SelectPort(chance(2) ? 7 : 12);
            com12Present = !chance(4);
            const bool whole = chance(6);
            bench.Locked([&] {
                bench.device.Faults().wrongLength = whole ? 0 : 1;
                return 0;
            });
            ui.dialog->OnBnClickedUpdate();
            ++updates;
        } else if (chance(20)) {
            ui.dialog->OnBnClickedUpdate();  // Stop
        }
        const std::string& name = names[std::uniform_int_distribution<size_t>(0, names.size() - 1)(rng)];
        EXPECT_TRUE(
            ui.dialog->OnDeviceChange(Notice(chance(2) ? NOTICE_DEVICE_ARRIVAL : NOTICE_DEVICE_REMOVE_COMPLETE, name)));
        ui.DeliverNotices();
        ExpectListIntact(ui);
        if (::testing::Test::HasFailure()) break;
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 200)(rng)));
    }
    EXPECT_GT(updates, 50);
    for (const std::string& box : ui.view.boxes) EXPECT_TRUE(expected(box)) << box;

    ui.Close();
    EXPECT_EQ(ui.dialog->Shared().m_workerExited.load(), 1);
    ui.dialog.reset();
    EXPECT_FALSE(bench.Port().IsOpen());
    bench.Locked([&] {
        EXPECT_GT(bench.fake.Opens(), 50);
        EXPECT_EQ(bench.fake.Opens(), bench.fake.Closes());
        return 0;
    });
}

// Stop pressed while the worker is held at a drawn point of a run; the worker then goes on.
// Either the run ends in that pass (its result is shown, the port closed) or it is withdrawn
// silently with the port left open, and the next Update talks over that port. A withdrawn
// run's reply may still be on its way and reach the next run, which may then end early with
// "Invalid Response" (a reply of the wrong kind while it waits for a block reply): such a
// run is let be. After all the stops a whole update still succeeds.
TEST(DialogRaces, StopAtManyPointsOfARunThenAWholeUpdateSucceeds) {
    ThreadedBench bench(nullptr, 20);
    ThreadedDialog ui(bench);
    ui.Start();
    ui.SelectPort(7);
    ui.ChooseFirmware(
        WriteTempFile("fw.bin", tools::BuildImage({{sim::FLASH_BASE, tools::PatternBytes(1200, 3), "a"},
                                                   {sim::FLASH_BASE + 0x1000, tools::PatternBytes(600, 4), "b"}})));
    const RunShape shape;
    std::mt19937 rng(kSeed);
    auto pump = [&] { ui.dialog->PumpWorkerEvents(); };
    int withdrawn = 0;
    int endedEarly = 0;
    for (int attempt = 0; attempt < 36; ++attempt) {
        const bool portWasOpen = bench.Port().IsOpen();
        auto kind = static_cast<Moment>(1 + attempt % 6);
        if (kind == Moment::OpeningPort && portWasOpen) kind = Moment::WaitIdentify;  // nothing to open
        CloseMoment moment = DrawMoment(rng, kind, shape);
        moment.hold = true;
        // The first read after a request always comes; a leftover reply may move the state
        // on before later ones.
        moment.read = 1;
        SCOPED_TRACE("stop " + std::to_string(attempt) + ": " + moment.Describe());
        const int opensBefore = bench.Locked([&] { return bench.fake.Opens(); });
        const int identifiesBefore = bench.Requests(Request::Identify);
        const size_t boxesBefore = ui.view.boxes.size();

        // Counted from this run on.
        const int blockBase = bench.Requests(Request::Header);
        const int dataBase = bench.Requests(Request::Data);
        auto gate = GateFor(moment, shape);
        bench.ArmGate(
            [gate, moment, identifiesBefore, blockBase, dataBase](const HookPoint& p) {
                HookPoint inRun = p;
                if (p.lastRequest == Request::Identify) inRun.requestCount -= identifiesBefore;
                if (p.lastRequest == Request::Header) inRun.requestCount -= blockBase;
                if (p.lastRequest == Request::Data) inRun.requestCount -= dataBase;
                if (p.lastRequest == Request::Begin || p.lastRequest == Request::End ||
                    p.lastRequest == Request::Verify) {
                    inRun.requestCount = 1;  // the stage requests of this run: the first read after it
                }
                if (moment.moment == Moment::OpeningPort) return p.hook == Hook::Open;
                return gate(inRun);
            },
            true);
        ui.dialog->OnBnClickedUpdate();
        if (!bench.WaitForGate(pump, [&] { return ui.view.boxes.size() > boxesBefore; })) {
            ASSERT_GT(ui.view.boxes.size(), boxesBefore) << "the run neither ended nor reached the moment";
            EXPECT_EQ(ui.view.boxes.back(), "Invalid Response");
            EXPECT_FALSE(ui.Updating());
            ++endedEarly;
            continue;
        }
        ui.dialog->OnBnClickedUpdate();  // Stop, while the worker stands at the moment
        EXPECT_FALSE(ui.Updating());
        // Let it go; the next idle sleep shows it has left the run.
        bench.ArmGate([](const HookPoint& p) { return p.hook == Hook::IdleSleep; }, false);
        bench.ReleaseGate();
        ASSERT_TRUE(bench.WaitForGate(pump));
        pump();

        const bool ended = ui.view.boxes.size() > boxesBefore;
        if (ended) {
            EXPECT_EQ(ui.view.boxes.size(), boxesBefore + 1);
            EXPECT_FALSE(bench.Port().IsOpen());
        } else {
            ++withdrawn;
            EXPECT_TRUE(bench.Port().IsOpen()) << "a withdrawn run keeps its port";
        }
        if (moment.moment != Moment::OpeningPort) {
            EXPECT_GT(bench.Requests(Request::Identify), identifiesBefore) << "every run starts with identify";
        }
        if (portWasOpen) {
            EXPECT_EQ(bench.Locked([&] { return bench.fake.Opens(); }), opensBefore) << "the open port was used again";
        }
        // The controls are back to Ready.
        EXPECT_TRUE(ui.view.enabled[IDC_PORT]);
        EXPECT_TRUE(ui.view.enabled[IDC_BROWSE]);
        EXPECT_EQ(ui.view.texts[IDC_UPDATE], "Update");
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_GT(withdrawn, 10);
    EXPECT_LT(endedEarly, withdrawn);

    // A whole update; if a leftover reply ends the first try, the second opens the port
    // afresh (the result closed it) and meets no leftovers.
    for (int tries = 0; tries < 2; ++tries) {
        const size_t boxesBefore = ui.view.boxes.size();
        ui.dialog->OnBnClickedUpdate();
        bench.ArmGate([](const HookPoint&) { return false; }, false);
        bench.WaitForGate(pump, [&] { return ui.view.boxes.size() > boxesBefore; });
        ASSERT_EQ(ui.view.boxes.size(), boxesBefore + 1);
        if (ui.view.boxes.back() == kUnsignedSuccess) break;
        EXPECT_EQ(ui.view.boxes.back(), "Invalid Response");
    }
    EXPECT_EQ(ui.view.boxes.back(), kUnsignedSuccess);
    EXPECT_TRUE(bench.Locked([&] { return bench.device.Verified(); }));
    ui.Close();
    ui.dialog.reset();
    EXPECT_FALSE(bench.Port().IsOpen());
}

}  // namespace
}  // namespace tolvane::testing

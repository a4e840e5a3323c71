// One table over every fault the simulated device plays and every result code a device or a
// line can cause: each case runs a whole update through the worker and checks the code, the
// cause, and that the same sentence reaches the flasher's standard error, its JSON record and
// the dialog's message.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "app/tolvane_dialog.h"
#include "discovery/win32/windows_port_list.h"
#include "cli/failure_cause.h"
#include "cli/station/station_events.h"
#include "tests/support/fake_line.h"
#include "tests/support/fake_sources.h"
#include "tests/worker/worker_support.h"
#include "update/device/image_format.h"
#include "update/device/device_model.h"
#include "update/frame_layout.h"
#include "update/update_result.h"

namespace tolvane::testing {
namespace {

// What a case does to the line beside the device's own faults: a reply changed, dropped or
// replaced, the port gone, the package removed.
struct LineTurn {
    const WrittenFrame& frame;
    std::vector<uint8_t>& reply;  // the device's answer, as it will arrive
    FakeLine& line;
    const std::string& firmware;
    int frameIndex;  // 0 for the first frame of the run
};
using Turn = std::function<void(LineTurn&)>;

struct Case {
    const char* name;
    sim::DeviceFaults faults;
    Turn turn;              // nothing: the device answers as it is
    tools::Bytes firmware;  // the package
    int32_t code;
    std::string cause;  // the expected sentence, PACKAGE standing for the package's path; empty: none
    uint8_t variant = 0x01;
    bool portBusy = false;          // the port will not open
    bool allowMoreRegions = false;  // as tolvane-flash --allow-more-regions; the dialog has no such choice
};

std::vector<uint8_t> Frame(uint8_t type, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> bytes(payload.size() + FRAME_OVERHEAD);
    std::memcpy(bytes.data() + FRAME_HEADER_SIZE, payload.data(), payload.size());
    SealFrame(bytes.data(), 0, type, static_cast<uint16_t>(payload.size()));
    return bytes;
}

// One run's stage: a line, a device and a clock, fresh for every front end.
struct Stage {
    FakeClock clock;
    FakeLine line{clock};
    sim::DeviceModel device;
    std::mutex lock;  // the device and the frame count, between the worker and the test
    int frames = 0;

    Stage(const Case& c, const std::string& firmware) : device(c.variant, kFlashSize) {
        device.Faults() = c.faults;
        if (c.portBusy) {
            line.openable = [](int) { return false; };
            line.openError = {SerialFailure::Busy, "COM7: busy: another program is using it"};
        }
        line.SetScript([this, &c, firmware](const WrittenFrame& frame, FakeLine& l) {
            std::lock_guard<std::mutex> guard(lock);
            std::vector<uint8_t> reply = AskDevice(device, frame);
            if (device.TakeRestartRequest() && c.name == std::string("RestartOnVerifyNeverBack")) {
                l.openable = [](int) { return false; };
                l.openError = {SerialFailure::NoSuchPort, "COM7: No such file or directory"};
            }
            LineTurn turn{frame, reply, l, firmware, frames++};
            if (c.turn) c.turn(turn);
            if (!reply.empty()) l.Reply(reply);
        });
    }
};

tools::Bytes TwoRegions() { return MakeImage({600, 700}); }

const std::string kSilent =
    "the device stopped answering the identify request, before any of the image was acknowledged; it was sent 4 "
    "times: check that the device is on this port and running";

std::vector<Case> Cases() {
    constexpr uint32_t ALWAYS = 1'000'000;
    auto faults = [](auto set) {
        sim::DeviceFaults f;
        set(f);
        return f;
    };
    const tools::Bytes image = TwoRegions();
    tools::Bytes trailing = MakeImage({600});
    trailing.insert(trailing.end(), 100, 0xA5);
    return {
        {"Success", {}, {}, image, UPDATE_SUCCESS, ""},
        {"Silent", faults([](auto& f) { f.silent = true; }), {}, image, UPDATE_ERR_TIMEOUT, kSilent},
        {"RefuseBegin",
         faults([&](auto& f) { f.refuseBegin = ALWAYS; }),
         {},
         image,
         UPDATE_ERR_OPERATION_FAILED,
         "the device refused the begin request 4 times (status 1): it did not start an update; restart the device and "
         "try again"},
        {"RefuseBeginThrice", faults([](auto& f) { f.refuseBegin = 3; }), {}, image, UPDATE_SUCCESS, ""},
        {"RefuseEnd",
         faults([&](auto& f) { f.refuseEnd = ALWAYS; }),
         {},
         image,
         UPDATE_ERR_OPERATION_FAILED,
         "the device refused the end request 7 times (status 1), after all 1812 bytes of the image were acknowledged: "
         "the device did not take the update as complete; update it again"},
        {"RefuseVerify",
         faults([&](auto& f) { f.refuseVerify = ALWAYS; }),
         {},
         image,
         UPDATE_ERR_VERIFICATION,
         "the device refused the verify request 7 times (last status 1), and the port was closed and opened again "
         "after each of the first 6: the device did not confirm what it was sent; update it again"},
        {"RefuseHeader",
         faults([&](auto& f) { f.refuseBlock = ALWAYS; }),
         {},
         image,
         UPDATE_ERR_NOT_ALLOWED,
         "the device refused the header of region 1 10 times (status 1): the device does not accept this region; check "
         "that the package is meant for this device"},
        {"RefuseData",
         faults([&](auto& f) {
             f.refuseBlock = ALWAYS;
             f.from = 3;
         }),
         {},
         image,
         UPDATE_ERR_PROGRAMMING,
         "the device refused the data frame for 0x08000000 (512 bytes) 9 times (status 1): the device did not write "
         "this data; update it again"},
        {"WrongEcho",
         faults([&](auto& f) { f.wrongEcho = ALWAYS; }),
         {},
         image,
         UPDATE_ERR_PROGRAMMING,
         "the device acknowledged the data frame for 0x08000000 (512 bytes) with the address 0x88000000 9 times: its "
         "acknowledgements do not match the frames sent; check that the device on this port is a Quarnel device and "
         "restart it"},
        {"WrongDigest",
         faults([](auto& f) { f.wrongDigest = 1; }),
         {},
         image,
         UPDATE_ERR_BROKEN_PACKAGE,
         "the device reported the MD5 612d6185efdc05775541333cc3f5c074 for region 1 (600 bytes at 0x08000000), but the "
         "package's data for it has the MD5 602d6185efdc05775541333cc3f5c074; check the package with tolvane-mkimage "
         "info"},
        {"IdentityOneByteShort",
         faults([](auto& f) { f.wrongLength = 1; }),
         {},
         image,
         UPDATE_ERR_INVALID_RESPONSE,
         "while waiting for the reply to the identify request, the device sent an identity reply of 128 bytes (one of "
         "129 is expected); check that the device on this port is a Quarnel device and restart it"},
        {"StatusOneByteShort",
         faults([](auto& f) {
             f.wrongLength = 1;
             f.from = 1;
         }),
         {},
         image,
         UPDATE_ERR_INVALID_RESPONSE,
         "while waiting for the reply to the begin request, the device sent a status reply of 31 bytes (one of 32 is "
         "expected); check that the device on this port is a Quarnel device and restart it"},
        {"RestartOnVerify", faults([](auto& f) { f.restartOnVerify = 1; }), {}, image, UPDATE_SUCCESS, ""},
        {"RestartOnVerifyNeverBack",
         faults([](auto& f) { f.restartOnVerify = 1; }),
         {},
         image,
         UPDATE_ERR_VERIFICATION,
         "the device refused the verify request and its port did not open again in 9 tries, one a second (COM7: No "
         "such file or directory): check that the device restarted on the same port, and update it again"},
        // The line's faults: every reply byte dropped or bent, replies in pieces or late.
        {"DropEveryByte", {}, [](LineTurn& t) { t.reply.clear(); }, image, UPDATE_ERR_TIMEOUT, kSilent},
        {"CorruptEveryByte",
         {},
         [](LineTurn& t) {
             for (auto& b : t.reply) b ^= 0x10;
         },
         image,
         UPDATE_ERR_TIMEOUT,
         kSilent},
        {"SplitReplies",
         {},
         [](LineTurn& t) {
             if (t.reply.size() < 2) return;
             const std::vector<uint8_t> first(t.reply.begin(), t.reply.begin() + 3);
             t.line.Reply(first);
             t.reply.erase(t.reply.begin(), t.reply.begin() + 3);
         },
         image,
         UPDATE_SUCCESS,
         ""},
        {"LateReplies",
         {},
         [](LineTurn& t) {
             t.line.Reply(t.reply, 400);
             t.reply.clear();
         },
         image,
         UPDATE_SUCCESS,
         ""},
        {"Vanish",
         {},
         [](LineTurn& t) {
             if (t.frame.type == FRAME_REGION_DATA && t.frame.DataAddress() == sim::FLASH_BASE + 512) {
                 t.line.failure = LineError{LineFault::Gone, "COM7: the device is gone"};
                 t.reply.clear();
             }
         },
         image,
         UPDATE_ERR_COMM,
         "the port went away (device unplugged?) while sending the data frame for 0x08000200 (88 bytes), after 768 of "
         "1812 image bytes were acknowledged"},
        {"Busy",
         {},
         {},
         image,
         UPDATE_ERR_OPEN_PORT,
         "cannot open COM7: busy: another program is using it",
         0x01,
         true},
        // What the simulated device does not play, but a device or a package can cause.
        {"IdentityStatusOne",
         {},
         [](LineTurn& t) {
             if (t.frame.IsControl(CONTROL_IDENTIFY)) t.reply = Frame(FRAME_CONTROL, IdentityPayload(1, 0x01));
         },
         image,
         UPDATE_ERR_INVALID_RESPONSE,
         "while waiting for the reply to the identify request, the device sent an identity reply with status 1 (an "
         "update needs 0); restart the device and try again"},
        {"UnknownKind",
         {},
         [](LineTurn& t) {
             if (t.frame.type == FRAME_REGION_HEADER) t.reply = Frame(FRAME_STATUS, StatusPayload(0, 7));
         },
         image,
         UPDATE_ERR_INVALID_RESPONSE,
         "the device answered the header of region 1 with status 0 and kind 7, a kind that answers neither a region "
         "header (4) nor region data (5); check that the device on this port is a Quarnel device and restart it"},
        {"RegionOverrun",
         {},
         [](LineTurn& t) {
             if (t.frame.type != FRAME_REGION_HEADER) return;
             std::vector<uint8_t> payload = StatusPayload(0, REPLY_KIND_REGION_HEADER);
             PutBE32(payload.data() + STATUS_OFFSET_ADDRESS, sim::FLASH_BASE);
             PutBE32(payload.data() + STATUS_OFFSET_LENGTH, 100000);
             t.reply = Frame(FRAME_STATUS, payload);
         },
         image,
         UPDATE_ERR_BROKEN_PACKAGE,
         "the device named region 1 (100000 bytes at 0x08000000), but only 1556 bytes of the image follow its header; "
         "check the package with tolvane-mkimage info"},
        {"ShortAfterRegion",
         {},
         {},
         trailing,
         UPDATE_ERR_BROKEN_PACKAGE,
         "after region 1, 100 bytes of the image are left, too few for another region header (256 bytes); check the "
         "package with tolvane-mkimage info"},
        {"NoSectionForTheVariant",
         {},
         {},
         tools::BuildContainer({{0x02, image}, {0x03, image}}),
         UPDATE_ERR_BROKEN_PACKAGE,
         "PACKAGE holds sections for variants 0x02, 0x03; the device is variant 0x01"},
        // Six regions are refused before begin; sent anyway, the pauses spend the retries.
        {"SixRegions",
         {},
         {},
         MakeImage({300, 300, 300, 300, 300, 300}),
         UPDATE_ERR_BROKEN_PACKAGE,
         "PACKAGE was not sent: the image has 6 regions; one update can send at most five (tolvane-flash "
         "--allow-more-regions sends it anyway)"},
        {"SixRegionsSentAnyway",
         {},
         {},
         MakeImage({300, 300, 300, 300, 300, 300}),
         UPDATE_ERR_TIMEOUT,
         "the image has 6 regions; one update can send at most five",
         0x01,
         false,
         true},
        // The package was read when the update was asked for: a file removed during the run
        // changes nothing.
        {"PackageGoneDuringTheRun",
         {},
         [](LineTurn& t) {
             if (t.frameIndex == 0) std::filesystem::remove(t.firmware);
         },
         image,
         UPDATE_SUCCESS,
         ""},
    };
}

// The message box's text for a result and its cause, as a person reads it.
std::string Shown(int32_t code, const std::string& cause) {
    std::string text(ResultText(code));
    if (cause.empty()) return code == UPDATE_SUCCESS ? text + "\n\n" + std::string(UNSIGNED_PACKAGE_NOTE) : text;
    std::string sentence = cause;
    if (sentence[0] >= 'a' && sentence[0] <= 'z') sentence[0] = static_cast<char>(sentence[0] - 'a' + 'A');
    return text + "\n\n" + sentence + ".";
}

class DialogView final : public tolvane::DialogView {
public:
    std::map<int, bool> enabled;
    std::map<int, std::string> texts;
    std::map<int, int> checks;
    std::vector<std::string> boxes;
    std::optional<std::string> nextFile;
    int pendingNotices = 0;

    void SetIcons() override {}
    void SetCaption(const std::string&) override {}
    void EnableControl(int id, bool on) override { enabled[id] = on; }
    void SetCheck(int id, int state) override { checks[id] = state; }
    int GetCheck(int id) override { return checks[id]; }
    void SetControlText(int id, const std::string& text) override { texts[id] = text; }
    std::string GetControlText(int id) override { return texts[id]; }
    void SetProgressRange(int, int) override {}
    void SetProgressPos(int) override {}
    void InvalidateControl(int) override {}
    void PortListChanged() override {}
    std::optional<std::string> ChooseFile(const std::string&, const std::string&, const std::string&) override {
        return nextFile;
    }
    void ShowMessageBox(const std::string& text, const std::string&, MessageIcon) override { boxes.push_back(text); }
    bool AskYesNo(const std::string&, const std::string&) override { return true; }
    bool EndWindowTitled(const std::string&, int) override { return false; }
    void PostPortSelectionNotice() override { ++pendingNotices; }
    void WakeForWorkerEvents() override {}
    std::string ModuleFileName() override { return "/opt/quarnel/tolvane"; }
};

// The dialog's message for the case: a real dialog and worker thread on the case's line.
std::string DialogMessage(const Case& c, const std::string& firmware) {
    Stage stage(c, firmware);
    stage.clock.realSleepMicros = 100;
    DialogView view;
    FakePortSource ports;
    ports.interfaceClass.push_back({"Port (COM7)", "Serial", "COM7"});
    FakeUsbSource usb;
    WindowsPortList portList{ports, usb};
    CTolvaneDlg dialog(view, stage.line, portList, stage.clock);
    dialog.PortCombo().m_filterMaker = 0;
    dialog.OnInitDialog();
    auto deliver = [&] {
        while (view.pendingNotices > 0) {
            --view.pendingNotices;
            dialog.OnCbnSelchangePort();
        }
    };
    deliver();
    for (int i = 0; i < dialog.PortList().Count(); ++i) {
        if (dialog.PortList().Text(i) != "<None>") dialog.OnUserSelectsPort(i);
    }
    deliver();
    view.nextFile = firmware;
    dialog.OnBnClickedBrowse();
    dialog.OnBnClickedUpdate();
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (view.boxes.empty() && std::chrono::steady_clock::now() < giveUp) {
        dialog.PumpWorkerEvents();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    dialog.OnDestroy();
    return view.boxes.empty() ? "(no message)" : view.boxes[0];
}

TEST(RunExplanation, EveryFaultAndCodeHasItsCauseInEveryFrontEnd) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        const std::string firmware = WriteTempFile(std::string(c.name) + ".bin", c.firmware);
        std::string expected = c.cause;
        if (const size_t at = expected.find("PACKAGE"); at != std::string::npos) expected.replace(at, 7, firmware);

        // The worker's run, and what the flasher makes of it.
        Stage stage(c, firmware);
        HostMailbox host(stage.line);
        UpdateWorker worker(host, stage.clock);
        host.PublishSelection(7);
        host.SetAllowMoreRegions(c.allowMoreRegions);
        const std::shared_ptr<const FirmwarePackage> package = PackageFromFile(firmware, host.Policy());
        ASSERT_TRUE(package);
        host.Shared().m_updateRequested.Request(package);
        std::optional<RunOutcome> outcome;
        for (int pass = 0; pass < 2'000'000 && !outcome; ++pass) {
            worker.RunPass();
            while (auto event = host.TryTakeEvent()) {
                if (event->kind == HostEvent::UpdateDone) outcome = event->outcome;
            }
        }
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(outcome->code, c.code) << ResultText(outcome->code);

        cli::FailureFacts facts;
        facts.outcome = *outcome;
        facts.firmwarePath = firmware;
        facts.package = package;
        facts.progress = host.LatestProgress();
        facts.signature = host.Shared().LastSignature();
        const std::string cause = cli::FailureCause(facts);
        EXPECT_EQ(cause, expected);
        EXPECT_EQ(cli::DescribeFailure(facts, ""), cause.empty() ? "" : "tolvane-flash: " + cause + "\n");
        cli::UnitResult result;
        result.port = "COM7";
        result.code = outcome->code;
        if (!cause.empty()) result.cause = cause;
        const auto record = nlohmann::json::parse(cli::ResultLine(cli::EventTimeNow(), result));
        if (cause.empty()) {
            EXPECT_TRUE(record.at("cause").is_null());
        } else {
            EXPECT_EQ(record.at("cause").get<std::string>(), cause);
        }

        // The dialog, on a line of its own that plays the same case (it never sends more regions).
        if (c.allowMoreRegions) continue;
        const std::string again = WriteTempFile(std::string(c.name) + ".bin", c.firmware);
        EXPECT_EQ(again, firmware);
        EXPECT_EQ(DialogMessage(c, again), Shown(c.code, expected));
    }
}

}  // namespace
}  // namespace tolvane::testing

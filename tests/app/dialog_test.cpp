// The dialog's behaviour against a recording view: start-up, the control states and their
// transitions, results, port changes, the Filter box, and the handshake with a real worker
// thread on a fake line.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <iterator>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "app/tolvane_dialog.h"
#include "tests/catalogue/catalogue_fixture.h"
#include "update/catalogue/state_files.h"
#include "serial/com_number.h"
#include "tests/support/fake_line.h"
#include "discovery/win32/windows_port_list.h"
#include "tests/support/fake_sources.h"
#include "update/device/image_format.h"
#include "tools/file_bytes.h"
#include "tools/package_signing.h"
#include "update/device/device_model.h"
#include "update/signature/trust_store.h"
#include "update/update_result.h"

namespace tolvane::testing {
namespace {

// What the box says when a run on a package without a signature succeeds: the result, a blank
// line, then the note. A result handed straight to OnUpdateDone with no run behind it gives the
// bare "Upgrade Successful" instead.
const std::string kUnsignedSuccess = "Upgrade Successful\n\n" + std::string(UNSIGNED_PACKAGE_NOTE);

// One ShowMessageBox call as recorded. The recording call returns at once, so nothing in a test
// has to dismiss a box.
struct MessageBoxShown {
    std::string text;
    std::string caption;
    MessageIcon icon;
};

class RecordingView : public DialogView {
public:
    std::map<int, bool> enabled{{IDC_PORT, true}, {IDC_BROWSE, true}, {IDC_UPDATE, true}, {IDC_FILTER, true}};
    std::map<int, std::string> texts{{IDC_UPDATE, "Update"}};
    std::map<int, int> checks;
    std::string caption;
    bool iconsSet = false;
    std::pair<int, int> range{0, 0};
    std::vector<int> positions;
    std::vector<MessageBoxShown> boxes;
    std::vector<std::string> log;  // results, progress and window ends, in order
    int pendingNotices = 0;
    std::optional<std::string> nextFile;
    std::set<std::string> openWindows;  // titles of other top-level windows
    std::vector<std::pair<std::string, int>> endedWindows;
    std::string modulePath = "/opt/quarnel/tolvane";
    std::atomic<int> wakes{0};
    // The Yes/No questions asked (text, caption), the answer given, and what happens while
    // one is on the screen (the box's own event loop runs the dialog's messages).
    std::vector<std::pair<std::string, std::string>> questions;
    bool answerYes = false;
    std::function<void()> whileAsking;

    void SetIcons() override { iconsSet = true; }
    void SetCaption(const std::string& text) override { caption = text; }
    void EnableControl(int id, bool on) override { enabled[id] = on; }
    void SetCheck(int id, int state) override { checks[id] = state; }
    int GetCheck(int id) override { return checks[id]; }
    void SetControlText(int id, const std::string& text) override { texts[id] = text; }
    std::string GetControlText(int id) override { return texts[id]; }
    void SetProgressRange(int low, int high) override { range = {low, high}; }
    void SetProgressPos(int position) override {
        positions.push_back(position);
        log.push_back("pos " + std::to_string(position));
    }
    void InvalidateControl(int) override {}
    void PortListChanged() override {}
    std::optional<std::string> ChooseFile(const std::string&, const std::string&, const std::string&) override {
        return nextFile;
    }
    std::optional<int> nextMenuItem = 0;
    std::vector<std::pair<int, std::vector<std::string>>> menus;  // each menu shown: under which control, its items
    std::optional<int> ChooseMenuItem(int id, const std::vector<std::string>& items) override {
        menus.emplace_back(id, items);
        return nextMenuItem;
    }
    void ShowMessageBox(const std::string& text, const std::string& boxCaption, MessageIcon icon) override {
        boxes.push_back({text, boxCaption, icon});
        log.push_back("box " + text);
    }
    bool AskYesNo(const std::string& text, const std::string& boxCaption) override {
        questions.emplace_back(text, boxCaption);
        log.push_back("ask " + boxCaption);
        openWindows.insert(boxCaption);
        if (whileAsking) whileAsking();
        const bool endedByOthers = openWindows.erase(boxCaption) == 0;
        return answerYes && !endedByOthers;
    }
    bool EndWindowTitled(const std::string& title, int result) override {
        if (openWindows.erase(title) == 0) return false;
        endedWindows.emplace_back(title, result);
        log.push_back("end " + title);
        return true;
    }
    void PostPortSelectionNotice() override { ++pendingNotices; }
    void WakeForWorkerEvents() override { ++wakes; }
    std::string ModuleFileName() override { return modulePath; }
};

// Mixed is whatever fits none of the four named states, such as a "Stop" caption while Browse is
// still enabled, so a half-finished transition fails a comparison instead of passing for its
// nearest state.
enum class Shown { NoPort, PortOnly, Ready, Updating, Mixed };

// The state the controls show, by the dialog's state table.
Shown StateOf(RecordingView& view, CTolvaneDlg& dialog) {
    const int32_t requested = dialog.Shared().m_updateRequested.IsPending() ? 1 : 0;
    const auto& e = view.enabled;
    const bool idleLists = e.at(IDC_PORT) && e.at(IDC_FILTER) && requested == 0 && view.texts[IDC_UPDATE] == "Update";
    if (idleLists && !e.at(IDC_BROWSE) && !e.at(IDC_UPDATE)) return Shown::NoPort;
    if (idleLists && e.at(IDC_BROWSE) && !e.at(IDC_UPDATE)) return Shown::PortOnly;
    if (idleLists && e.at(IDC_BROWSE) && e.at(IDC_UPDATE)) return Shown::Ready;
    if (!e.at(IDC_PORT) && !e.at(IDC_FILTER) && !e.at(IDC_BROWSE) && e.at(IDC_UPDATE) && requested == 1 &&
        view.texts[IDC_UPDATE] == "Stop") {
        return Shown::Updating;
    }
    return Shown::Mixed;
}

class Dialog : public ::testing::Test {
public:
    RecordingView view;
    FakeClock clock;
    FakeLine line{clock};
    FakePortSource ports;
    FakeUsbSource usb;
    WindowsPortList portList{ports, usb};
    sim::DeviceModel device{0x01, 1u << 20};  // flash enough for these images, cheap to make
    // The worker's thread drives the device through the line's script; the test reads its
    // counts under this lock.
    std::mutex deviceLock;
    std::unique_ptr<CTolvaneDlg> dialog;

    void SetUp() override {
        clock.realSleepMicros = 200;
        line.SetScript([this](const WrittenFrame& frame, FakeLine& l) {
            std::lock_guard<std::mutex> guard(deviceLock);
            const auto reply = AskDevice(device, frame);
            if (!reply.empty()) l.Reply(reply);
        });
    }
    // From now on the device holds the worker after its `frames`th data frame until Release(),
    // so a run is surely still going at that point, however fast or busy the machine.
    std::mutex holdLock;
    std::condition_variable holdMoved;
    int holdAt = INT32_MAX;
    int heldAt = 0;
    void HoldAfterDataFrames(int frames) {
        line.SetScript([this](const WrittenFrame& frame, FakeLine& l) {
            int seen = 0;
            {
                std::lock_guard<std::mutex> guard(deviceLock);
                const auto reply = AskDevice(device, frame);
                if (!reply.empty()) l.Reply(reply);
                seen = static_cast<int>(device.Stats().dataFrames);
            }
            std::unique_lock<std::mutex> lock(holdLock);
            if (seen < holdAt) return;
            heldAt = seen;
            holdMoved.notify_all();
            holdMoved.wait(lock, [&] { return seen < holdAt; });
        });
        std::lock_guard<std::mutex> lock(holdLock);
        holdAt = frames;
    }
    // Waits until the worker is held at (or past) `frames` data frames, moving the mark there.
    bool HeldAt(int frames) {
        std::unique_lock<std::mutex> lock(holdLock);
        holdAt = frames;
        holdMoved.notify_all();
        return holdMoved.wait_for(lock, std::chrono::seconds(20), [&] { return heldAt >= frames; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(holdLock);
        holdAt = INT32_MAX;
        holdMoved.notify_all();
    }
    sim::DeviceStats DeviceCounts() {
        std::lock_guard<std::mutex> guard(deviceLock);
        return device.Stats();
    }
    void TearDown() override {
        Release();
        if (dialog) {
            dialog->OnDestroy();
            EXPECT_EQ(dialog->Shared().m_workerExited.load(), 1);
            dialog.reset();
            EXPECT_FALSE(line.IsOpen()) << "the port was left open";
        }
    }
    // COM ports present with the filter off: each a plain serial port.
    void Ports(std::initializer_list<int> numbers) {
        for (int number : numbers) {
            ports.interfaceClass.push_back(
                {"Port (COM" + std::to_string(number) + ")", "Serial", "COM" + std::to_string(number)});
        }
    }
    void Start(bool filterOff = true, SignaturePolicy signatures = {}) {
        dialog = std::make_unique<CTolvaneDlg>(view, line, portList, clock);
        dialog->SetSignaturePolicy(std::move(signatures));
        if (filterOff) dialog->PortCombo().m_filterMaker = 0;
        dialog->OnInitDialog();
        DeliverNotices();
    }
    void DeliverNotices() {
        while (view.pendingNotices > 0) {
            --view.pendingNotices;
            dialog->OnCbnSelchangePort();
        }
    }
    int PositionOf(int comNumber) {
        SortedListModel& list = dialog->PortList();
        for (int i = 0; i < list.Count(); ++i) {
            if (ComNumberOf(list.GetItemData(i)) == comNumber) return i;
        }
        return -1;
    }
    // Pumps the worker's events until a message box has been shown (or a generous bound passes).
    bool WaitForBox(size_t count = 1) {
        // Bounded by the clock, not by a count of naps: some platforms' thread libraries round a
        // 100 us nap down to a bare yield.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (view.boxes.size() < count && std::chrono::steady_clock::now() < giveUp) {
            dialog->PumpWorkerEvents();
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return view.boxes.size() >= count;
    }
    std::string Firmware(const std::vector<size_t>& sizes) {
        std::vector<tools::Region> regions;
        uint32_t address = sim::FLASH_BASE;
        for (size_t size : sizes) {
            regions.push_back({address, tools::PatternBytes(size, static_cast<uint32_t>(size)), "r"});
            address += 0x10000;
        }
        return WriteTempFile("fw.bin", tools::BuildImage(regions));
    }
};

TEST_F(Dialog, StartsWithTheListFilledBrowseAndUpdateDisabledAndTheWorkerRunning) {
    // The name holds two dots, which shows that just the last extension is dropped from the
    // caption.
    view.modulePath = "C:\\Tools\\fw.updater.exe";
    Start(false);
    EXPECT_TRUE(view.iconsSet);
    EXPECT_EQ(view.caption, "fw.updater");
    EXPECT_EQ(dialog->PortList().Count(), 1);
    EXPECT_EQ(dialog->PortList().Text(0), "<None>");
    EXPECT_FALSE(view.enabled[IDC_BROWSE]);
    EXPECT_FALSE(view.enabled[IDC_UPDATE]);
    EXPECT_EQ(view.checks[IDC_FILTER], CHECK_STATE_CHECKED);
    EXPECT_EQ(view.texts[IDC_PROGRESS], "No Firmware Seleted");
    EXPECT_EQ(view.range, std::make_pair(0, 100));
    EXPECT_EQ(dialog->Shared().m_deviceVariant.load(), 0xFF);
    EXPECT_TRUE(dialog->WorkerRunning());
    EXPECT_EQ(StateOf(view, *dialog), Shown::NoPort);
}

TEST_F(Dialog, ClosingBeforeItWasInitialisedDoesNotWaitForAWorker) {
    dialog = std::make_unique<CTolvaneDlg>(view, line, portList, clock);
    dialog->OnDestroy();  // must return: no worker was ever started
    EXPECT_FALSE(dialog->WorkerRunning());
    dialog->Shared().m_workerExited.store(1);  // what the fixture checks on tear-down
}

TEST(DialogCaption, IsTheExecutablesNameWithoutFolderAndExtension) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"C:\\Tools\\fw.updater.exe", "fw.updater"}, {"C:\\Tools.v2\\tolvane", "tolvane"}, {"tolvane.exe", "tolvane"},
        {"/usr/local/bin/tolvane", "tolvane"},       {"/opt/v1.2/tolvane", "tolvane"},
    };
    for (const auto& [path, caption] : cases) EXPECT_EQ(CaptionFromModulePath(path), caption) << path;
}

TEST_F(Dialog, ControlStatesFollowThePortAndTheFile) {
    Ports({3, 4});
    Start();
    EXPECT_EQ(StateOf(view, *dialog), Shown::NoPort);

    // The bar's own text is tried as a file name and is not one.
    dialog->OnUserSelectsPort(PositionOf(3));
    EXPECT_EQ(StateOf(view, *dialog), Shown::PortOnly);

    // Browse is pressed with no file coming back, so the bar keeps its text and Update stays
    // disabled.
    view.nextFile = std::nullopt;  // cancelled: nothing changes
    dialog->OnBnClickedBrowse();
    EXPECT_EQ(StateOf(view, *dialog), Shown::PortOnly);

    const std::string path = Firmware({1000});
    view.nextFile = path;
    dialog->OnBnClickedBrowse();
    EXPECT_EQ(view.texts[IDC_PROGRESS], path);
    EXPECT_EQ(StateOf(view, *dialog), Shown::Ready);

    // Row 0 is the "<None>" entry, so choosing it takes the port away without touching the file.
    dialog->OnUserSelectsPort(0);
    EXPECT_EQ(StateOf(view, *dialog), Shown::NoPort);
    EXPECT_EQ(view.texts[IDC_PROGRESS], path);  // the path stays in the bar

    // Ready comes back without another Browse, because selecting a port tries the text in the bar
    // as a file name again.
    dialog->OnUserSelectsPort(PositionOf(4));
    EXPECT_EQ(StateOf(view, *dialog), Shown::Ready);

    // The file vanishes while Update is enabled, so the press itself has to notice. It reports the
    // error and asks for no update: Ready requires the request flag to be 0.
    std::filesystem::remove(path);
    dialog->OnBnClickedUpdate();
    ASSERT_EQ(view.boxes.size(), 1u);
    EXPECT_EQ(view.boxes[0].text, "No Firmware Selected");
    EXPECT_EQ(view.boxes[0].caption, "ERROR");
    EXPECT_EQ(view.boxes[0].icon, MessageIcon::Error);
    EXPECT_EQ(StateOf(view, *dialog), Shown::Ready);
}

// Update reads the package once: the run sends what was read at the press, a file replaced
// afterwards is not picked up (docs/departures.md), and a file that cannot be read as a
// package is refused at the press with the reason, without waiting on it.
TEST_F(Dialog, UpdateReadsThePackageOnceAtThePress) {
    Ports({4});
    Start();
    dialog->OnUserSelectsPort(PositionOf(4));
    const std::vector<size_t> sizes = {1000, 700};
    const std::string path = Firmware(sizes);
    view.nextFile = path;
    dialog->OnBnClickedBrowse();
    line.SetScript([this, &path](const WrittenFrame& frame, FakeLine& l) {
        std::lock_guard<std::mutex> guard(deviceLock);
        // Replaced once the run is on: another image, of other size and content.
        if (frame.IsControl(CONTROL_IDENTIFY)) {
            std::vector<tools::Region> other = {{sim::FLASH_BASE, tools::PatternBytes(3000, 77), "x"}};
            WriteTempFile("fw.bin", tools::BuildImage(other));
        }
        const auto reply = AskDevice(device, frame);
        if (!reply.empty()) l.Reply(reply);
    });
    dialog->OnBnClickedUpdate();
    ASSERT_TRUE(WaitForBox());
    EXPECT_EQ(view.boxes[0].caption, "Info") << view.boxes[0].text;
    {
        std::lock_guard<std::mutex> guard(deviceLock);
        tools::Bytes expected;
        for (size_t size : sizes) {
            const tools::Bytes data = tools::PatternBytes(size, static_cast<uint32_t>(size));
            expected.insert(expected.end(), data.begin(), data.end());
        }
        EXPECT_EQ(device.WrittenData(), expected);
    }
#ifndef _WIN32
    // Not a regular file: Update stays disabled, and pressed anyway it does not wait on it.
    const std::string fifo = path + ".fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    view.nextFile = fifo;
    dialog->OnBnClickedBrowse();
    dialog->OnUserSelectsPort(PositionOf(4));
    EXPECT_EQ(StateOf(view, *dialog), Shown::PortOnly);
    dialog->OnBnClickedUpdate();
    ASSERT_EQ(view.boxes.size(), 2u);
    EXPECT_EQ(view.boxes[1].text, "No Firmware Selected");
    std::filesystem::remove(fifo);
    // Larger than a package may be: refused at the press for its size.
    const std::string big = path + ".big";
    std::filesystem::resize_file(WriteTempFile("fw.bin.big", {}), uint64_t{5} << 30);
    view.nextFile = big;
    dialog->OnBnClickedBrowse();
    dialog->OnBnClickedUpdate();
    ASSERT_EQ(view.boxes.size(), 3u);
    EXPECT_EQ(view.boxes[2].text, "Memory Error\n\n" + big +
                                      ": it is 5368709120 bytes, more than a package may hold (4 GiB less one byte).");
    EXPECT_EQ(view.boxes[2].caption, "Error");
    EXPECT_EQ(StateOf(view, *dialog), Shown::Ready);
    std::filesystem::remove(big);
#endif
}

// The package's signature is judged when the device has identified itself, before it is asked
// to begin: a package changed after signing never reaches it, and the result says why; a good
// one says who signed it.
TEST_F(Dialog, SignatureIsJudgedBeforeBeginAndSaidInTheResult) {
    std::string error;
    std::vector<std::string> warnings;
    auto signatures =
        MakeSignaturePolicy({}, {TOLVANE_SIGNING_FIXTURES "/tolvane-development.pub"}, false, error, warnings);
    ASSERT_TRUE(signatures.has_value()) << error;
    const auto key = ParsePrivateKeyFile(
        ReadSmallFile(TOLVANE_SIGNING_FIXTURES "/tolvane-development.key", KEY_FILE_LIMIT, error).value_or(""), error);
    ASSERT_TRUE(key.has_value()) << error;
    Ports({7});
    Start(true, *signatures);
    dialog->OnUserSelectsPort(PositionOf(7));
    const std::string path = Firmware({3000, 2000});
    std::string reason;
    auto package = tools::ReadFileBytes(path, 1u << 20, reason);
    ASSERT_TRUE(package.has_value()) << reason;
    const auto signature = tools::SignPackage(*package, *key, "7.0", 1797465600, reason);
    ASSERT_TRUE(signature.has_value()) << reason;
    ASSERT_TRUE(tools::WriteFileBytes(path + ".sig", *signature, reason)) << reason;
    view.nextFile = path;
    dialog->OnBnClickedBrowse();

    dialog->OnBnClickedUpdate();
    ASSERT_TRUE(WaitForBox());
    EXPECT_EQ(view.boxes[0].text,
              "Upgrade Successful\n\nThe package was signed by \"Tolvane development key - not for releases\" "
              "(key 3e8ceb018019e00d), version 7.0, 2026-12-17.");

    (*package)[package->size() - 1] ^= 0x01;
    ASSERT_TRUE(tools::WriteFileBytes(path, *package, reason)) << reason;
    const uint32_t beginsBefore = DeviceCounts().begins;
    dialog->OnBnClickedUpdate();
    ASSERT_TRUE(WaitForBox(2));
    EXPECT_EQ(view.boxes[1].text,
              "Broken Update Package\n\n" + path +
                  " is not the file \"Tolvane development key - not "
                  "for releases\" (key 3e8ceb018019e00d) signed: it was changed after signing, or " +
                  path + ".sig belongs to another package.");
    EXPECT_EQ(view.boxes[1].caption, "Error");
    EXPECT_EQ(DeviceCounts().begins, beginsBefore) << "the device was asked to begin";
    std::filesystem::remove(path + ".sig");
}

// The message says why, where the worker knows it: an image of more regions than one update
// sends (refused before the device is asked to begin: the dialog never sends one), or a
// device pulled out.
TEST_F(Dialog, AFailedTransferSaysWhyInTheResult) {
    Ports({7});
    Start();
    dialog->OnUserSelectsPort(PositionOf(7));
    const std::string six = Firmware({300, 300, 300, 300, 300, 300});
    view.nextFile = six;
    const uint32_t beginsBefore = DeviceCounts().begins;
    dialog->OnBnClickedBrowse();
    dialog->OnBnClickedUpdate();
    ASSERT_TRUE(WaitForBox());
    EXPECT_EQ(view.boxes[0].text, "Broken Update Package\n\n" + six +
                                      " was not sent: the image has 6 regions; one update can send at most five "
                                      "(tolvane-flash --allow-more-regions sends it anyway).");
    EXPECT_EQ(view.boxes[0].caption, "Error");
    EXPECT_EQ(DeviceCounts().begins, beginsBefore) << "the device was asked to begin";

    // Pulled out once its second data frame has gone: nothing answers, the resend is not taken.
    line.SetScript([this, dataFrames = 0](const WrittenFrame& frame, FakeLine& l) mutable {
        if (frame.type == FRAME_REGION_DATA && ++dataFrames == 2) {
            l.failure = LineError{LineFault::Gone, "COM7: gone"};
            return;
        }
        std::lock_guard<std::mutex> guard(deviceLock);
        l.Reply(AskDevice(device, frame));
    });
    view.nextFile = Firmware({3000});
    dialog->OnBnClickedBrowse();
    dialog->OnBnClickedUpdate();
    ASSERT_TRUE(WaitForBox(2));
    EXPECT_EQ(
        view.boxes[1].text,
        "Communication Error\n\nThe port went away (device unplugged?) while sending the data frame for 0x08000200 "
        "(512 bytes), after 768 of 3256 image bytes were acknowledged.");
}

TEST_F(Dialog, UpdateRunsToSuccessAndStopWithdrawsSilently) {
    Ports({7});
    Start();
    dialog->OnUserSelectsPort(PositionOf(7));
    view.nextFile = Firmware({3000, 2000});
    dialog->OnBnClickedBrowse();

    dialog->OnBnClickedUpdate();
    EXPECT_EQ(StateOf(view, *dialog), Shown::Updating);
    ASSERT_TRUE(WaitForBox());
    EXPECT_EQ(view.boxes[0].text, kUnsignedSuccess);
    EXPECT_EQ(view.boxes[0].caption, "Info");
    EXPECT_EQ(view.boxes[0].icon, MessageIcon::Information);
    {
        std::lock_guard<std::mutex> guard(deviceLock);
        EXPECT_TRUE(device.Verified());
    }
    EXPECT_EQ(StateOf(view, *dialog), Shown::Ready);
    // Progress moved up to 100, then the bar went back to 0 before the box.
    ASSERT_GE(view.positions.size(), 3u);
    EXPECT_EQ(*std::max_element(view.positions.begin(), view.positions.end()), 100);
    EXPECT_EQ(view.log[view.log.size() - 2], "pos 0");
    EXPECT_EQ(view.log.back(), "box " + kUnsignedSuccess);
    EXPECT_EQ(dialog->Shared().m_portNumber.load(), 7);

    // Again, and this time "Stop" while it runs: no box, and the bar returns to 0.
    const size_t boxesBefore = view.boxes.size();
    const int framesBefore = static_cast<int>(DeviceCounts().dataFrames);
    HoldAfterDataFrames(framesBefore + 3);
    dialog->OnBnClickedUpdate();
    ASSERT_TRUE(HeldAt(framesBefore + 3));
    dialog->OnBnClickedUpdate();
    Release();
    EXPECT_EQ(StateOf(view, *dialog), Shown::Ready);
    for (int i = 0; i < 2000; ++i) {
        dialog->PumpWorkerEvents();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    EXPECT_EQ(view.boxes.size(), boxesBefore);
    EXPECT_EQ(view.positions.back(), 0);
}

TEST_F(Dialog, AfterStopTheNextUpdateGoesToThePortNowSelected) {
    // Two devices on COM7 and COM8. An update of COM7 is stopped (its port stays open); the
    // person then picks COM8 and presses Update: COM8's device is the one updated. The first
    // run is held inside its second data frame until Stop has been pressed, so it cannot end
    // on its own first, however fast the worker runs.
    sim::DeviceModel second{0x01, 1u << 20};
    // The gate has its own lock, apart from the device lock, so the worker can be held without
    // blocking a reader of the device.
    std::mutex gateLock;
    std::condition_variable gateMoved;
    bool reached = false;
    bool released = false;
    // Replaces the script from SetUp: the port opened last decides which of the two devices
    // answers.
    line.SetScript([&](const WrittenFrame& frame, FakeLine& l) {
        std::vector<uint8_t> reply;
        bool hold = false;
        {
            std::lock_guard<std::mutex> guard(deviceLock);
            reply = AskDevice(l.LastOpenedNumber() == 8 ? second : device, frame);
            // True once the first device has counted its second data frame, so that frame has been
            // taken in but its answer is still withheld. The waiting is done below, after the
            // device lock is released.
            hold = l.LastOpenedNumber() == 7 && device.Stats().dataFrames == 2;
        }
        if (hold) {
            std::unique_lock<std::mutex> gate(gateLock);
            reached = true;
            gateMoved.notify_all();
            // Waiting frees the gate lock, which lets the test see that the point was reached.
            // Since released stays true, a later COM7 frame with the count still at 2 passes
            // straight through.
            gateMoved.wait(gate, [&] { return released; });
        }
        if (!reply.empty()) l.Reply(reply);
    });
    Ports({7, 8});
    Start();
    dialog->OnUserSelectsPort(PositionOf(7));
    view.nextFile = Firmware({3000, 2000});
    dialog->OnBnClickedBrowse();
    dialog->OnBnClickedUpdate();
    {
        std::unique_lock<std::mutex> gate(gateLock);
        // The predicate covers a worker that arrived before this wait began, whose notification
        // would otherwise be missed.
        ASSERT_TRUE(gateMoved.wait_for(gate, std::chrono::seconds(20), [&] { return reached; }));
    }
    dialog->PumpWorkerEvents();  // the run's own 0 and what followed
    // The run has already put a 0 in the list when it began. Searching from this index on keeps
    // that one from being taken for the 0 of the withdrawal.
    const size_t positionsBefore = view.positions.size();
    dialog->OnBnClickedUpdate();  // Stop
    {
        std::lock_guard<std::mutex> gate(gateLock);
        // Set under the gate lock, so the change cannot slip in between the worker's check and its
        // sleep and be lost.
        released = true;
    }
    gateMoved.notify_all();
    // The worker has withdrawn the run once it puts the bar back to 0.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The start is worked out anew from the index on every pass, because pumping can grow the
    // vector and invalidate iterators.
    while (std::find(view.positions.begin() + static_cast<std::ptrdiff_t>(positionsBefore), view.positions.end(), 0) ==
               view.positions.end() &&
           std::chrono::steady_clock::now() < giveUp) {
        dialog->PumpWorkerEvents();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ASSERT_EQ(StateOf(view, *dialog), Shown::Ready);
    // This is the situation the test is about: COM7 is still open and still the recorded port when
    // COM8 is chosen, so the next run has to change ports instead of going on with the open one.
    ASSERT_TRUE(line.IsOpen());
    EXPECT_EQ(dialog->Shared().m_portNumber.load(), 7);

    dialog->OnUserSelectsPort(PositionOf(8));
    dialog->OnBnClickedUpdate();
    ASSERT_TRUE(WaitForBox());
    EXPECT_EQ(view.boxes[0].text, kUnsignedSuccess);
    std::lock_guard<std::mutex> guard(deviceLock);
    EXPECT_TRUE(second.Verified());
    EXPECT_FALSE(device.Verified());
    EXPECT_EQ(line.LastOpenedNumber(), 8);
    // One opening for COM7 and one for COM8: the stop caused no reopening in between.
    EXPECT_EQ(line.Opens(), 2);
    EXPECT_EQ(dialog->Shared().m_portNumber.load(), 8);
}

// One result code with the box it must produce. The code is 64 bits wide so that a value with bits
// above the low 32 can be passed in.
struct ResultCase {
    int64_t code;
    const char* text;
    const char* caption;
    MessageIcon icon;
};

TEST_F(Dialog, ResultsAreShownWithTheirTextCaptionAndIcon) {
    Ports({7});
    Start();
    const std::vector<ResultCase> cases = {
        {0, "Upgrade Successful", "Info", MessageIcon::Information},
        {1, "Error Opening Port", "Error", MessageIcon::Error},
        {4, "Communication Timeout", "Error", MessageIcon::Error},
        {11, "Broken Update Package", "Error", MessageIcon::Error},
        {12, "Unknown Error", "Error", MessageIcon::Error},
        {-1, "Unknown Error", "Error", MessageIcon::Error},
        {0x100000000LL, "Upgrade Successful", "Info", MessageIcon::Information},  // only the low 32 bits count
    };
    for (const ResultCase& c : cases) {
        // Boxes are cleared for each case so that a size of 1 speaks for this code alone.
        // Positions keep growing, but the last one is from this call.
        view.boxes.clear();
        // Delivered by hand with no run before it, so the text carries neither a signature note
        // nor further detail.
        EXPECT_EQ(dialog->OnUpdateDone(0, c.code), 0);
        ASSERT_EQ(view.boxes.size(), 1u) << c.code;
        EXPECT_EQ(view.boxes[0].text, c.text);
        EXPECT_EQ(view.boxes[0].caption, c.caption);
        EXPECT_EQ(view.boxes[0].icon, c.icon);
        EXPECT_EQ(view.positions.back(), 0);
    }
}

TEST_F(Dialog, ResultEndsAWariningWindowFirstAndNothingElse) {
    Start();
    // "Warning" differs from the wanted title by one letter and must stay open, which shows that
    // titles are compared exactly.
    view.openWindows = {"Warining", "Warning", "Other"};
    dialog->OnUpdateDone(0, 3);
    ASSERT_EQ(view.endedWindows.size(), 1u);
    EXPECT_EQ(view.endedWindows[0], std::make_pair(std::string("Warining"), 7));
    // The bar is cleared, then the window is ended, then the box is shown. The log is not emptied
    // after Start, so this also demands that start-up sets no bar position.
    EXPECT_EQ(view.log, (std::vector<std::string>{"pos 0", "end Warining", "box Communication Error"}));
    EXPECT_EQ(view.openWindows, (std::set<std::string>{"Other", "Warning"}));
}

TEST_F(Dialog, ResultAfterStopIsStillShownAndLeavesReady) {
    Ports({7});
    Start();
    dialog->OnUserSelectsPort(PositionOf(7));
    view.nextFile = Firmware({1000});
    dialog->OnBnClickedBrowse();
    dialog->OnBnClickedUpdate();
    dialog->OnBnClickedUpdate();  // Stop
    // Plays a result that was already on its way when Stop was pressed. No events are pumped here,
    // so the worker's own messages cannot add a second box.
    dialog->OnUpdateDone(0, 4);
    ASSERT_EQ(view.boxes.size(), 1u);
    EXPECT_EQ(StateOf(view, *dialog), Shown::Ready);
}

struct NoticeCase {
    // Becomes part of the test's name, where GoogleTest wants letters, digits and underscores, and
    // no name twice.
    const char* name;
    DeviceChangeNotice notice;
    bool portOpen;
    // -1 stands for the port the user has selected, which is COM4 in this test; another number is
    // that COM port itself.
    std::optional<int> expectedKeep;  // nothing: no rebuild
};

// GoogleTest finds this by argument-dependent lookup, so it has to be in the namespace of the
// type. Without it a failing case would be printed as raw bytes.
void PrintTo(const NoticeCase& c, std::ostream* out) { *out << c.name; }

class DeviceChanges : public Dialog, public ::testing::WithParamInterface<NoticeCase> {};

// The selected port and the recorded port differ on purpose, so the kept number tells which of the
// two the dialog went by.
TEST_P(DeviceChanges, RebuildTheListWithTheRightPortKept) {
    const NoticeCase& c = GetParam();
    // Ports COM3, COM4 and COM12; the user has chosen COM4, and a run recorded COM3 or COM12.
    Ports({3, 4, 12});
    Start();
    dialog->OnUserSelectsPort(PositionOf(4));
    // The recorded port follows the notice: a name containing "12" gives COM12 and the others
    // COM3, so a removal notice can be about the port in use in both forms of the name.
    const int recorded = c.notice.portName.find("12") != std::string::npos ? 12 : 3;
    dialog->Shared().m_portNumber.store(recorded);
    if (c.portOpen) {
        // No update has been run, so the test opens the line itself to make the recorded port
        // count as in use.
        ASSERT_TRUE(line.Open(recorded));
    }
    // A rebuild asks the port source again, so a higher count of its open calls is the sign that
    // one took place.
    const int opensBefore = ports.openCalls;
    // No port has this number, so finding it afterwards proves that the notice was ignored, and
    // finding another proves that it was set anew.
    dialog->PortCombo().m_keepPort = -99;
    EXPECT_TRUE(dialog->OnDeviceChange(c.notice));
    if (!c.expectedKeep) {
        EXPECT_EQ(ports.openCalls, opensBefore);
        EXPECT_EQ(dialog->PortCombo().m_keepPort, -99);
    } else {
        EXPECT_GT(ports.openCalls, opensBefore);
        EXPECT_EQ(dialog->PortCombo().m_keepPort, *c.expectedKeep == -1 ? 4 : *c.expectedKeep);
    }
    if (c.portOpen) line.Close();
}

// The defaults describe a complete notice about a port, so a case spells out just what is unusual
// about it. The parameter order is not the field order of the struct, which is event, data, type,
// name.
DeviceChangeNotice Notice(uint32_t event, std::string name, uint32_t type = NOTICE_DEVICE_TYPE_PORT, bool data = true) {
    return DeviceChangeNotice{event, data, type, std::move(name)};
}

INSTANTIATE_TEST_SUITE_P(
    Dialog, DeviceChanges,
    ::testing::Values(
        NoticeCase{"ArrivalPortClosed", Notice(NOTICE_DEVICE_ARRIVAL, "COM5"), false, -1},
        NoticeCase{"ArrivalPortOpenKeepsThePortInUse", Notice(NOTICE_DEVICE_ARRIVAL, "COM5"), true, 3},
        NoticeCase{"RemovalPortClosed", Notice(NOTICE_DEVICE_REMOVE_COMPLETE, "COM3"), false, -1},
        NoticeCase{"RemovalOfThePortInUse", Notice(NOTICE_DEVICE_REMOVE_COMPLETE, "COM3"), true, -1},
        NoticeCase{"RemovalOfAnotherPort", Notice(NOTICE_DEVICE_REMOVE_COMPLETE, "COM4"), true, 3},
        NoticeCase{"RemovalWithPrefixMatchesThePath", Notice(NOTICE_DEVICE_REMOVE_COMPLETE, "\\\\.\\COM12"), true, -1},
        NoticeCase{"NameLongerThanThePath", Notice(NOTICE_DEVICE_REMOVE_COMPLETE, "\\\\.\\COM3"), true, 3},
        NoticeCase{"LowerCaseComCounts", Notice(NOTICE_DEVICE_ARRIVAL, "com9"), false, -1},
        NoticeCase{"PrinterPortIgnored", Notice(NOTICE_DEVICE_ARRIVAL, "LPT1"), false, std::nullopt},
        NoticeCase{"Com0Ignored", Notice(NOTICE_DEVICE_ARRIVAL, "COM0"), false, std::nullopt},
        NoticeCase{"QueryRemoveIgnored", Notice(NOTICE_DEVICE_QUERY_REMOVE, "COM3"), true, std::nullopt},
        NoticeCase{"OtherDeviceTypeIgnored", Notice(NOTICE_DEVICE_ARRIVAL, "COM3", 5), false, std::nullopt},
        NoticeCase{"NoDataIgnored", Notice(NOTICE_DEVICE_ARRIVAL, "COM3", NOTICE_DEVICE_TYPE_PORT, false), false,
                   std::nullopt},
        NoticeCase{"EmptyNameIgnored", Notice(NOTICE_DEVICE_ARRIVAL, ""), false, std::nullopt}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(Dialog, ABatchOfNoticesRebuildsOnceAndEndsAsNoticeByNotice) {
    struct Case {
        const char* name;
        bool portOpen;  // on COM3, the port the run recorded
        std::vector<DeviceChangeNotice> batch;
    };
    const std::vector<Case> cases = {
        {"another port comes, then the port in use goes",
         true,
         {Notice(NOTICE_DEVICE_ARRIVAL, "COM5"), Notice(NOTICE_DEVICE_REMOVE_COMPLETE, "COM3")}},
        {"the port in use goes, then another comes",
         true,
         {Notice(NOTICE_DEVICE_REMOVE_COMPLETE, "COM3"), Notice(NOTICE_DEVICE_ARRIVAL, "COM5")}},
        {"the port in use goes",
         true,
         {Notice(NOTICE_DEVICE_REMOVE_COMPLETE, "COM3"), Notice(NOTICE_DEVICE_ARRIVAL, "LPT1")}},
        {"other ports go",
         true,
         {Notice(NOTICE_DEVICE_REMOVE_COMPLETE, "COM4"), Notice(NOTICE_DEVICE_REMOVE_COMPLETE, "\\\\.\\COM12")}},
        {"port closed", false, {Notice(NOTICE_DEVICE_ARRIVAL, "COM5"), Notice(NOTICE_DEVICE_REMOVE_COMPLETE, "COM12")}},
        {"nothing about ports",
         true,
         {Notice(NOTICE_DEVICE_ARRIVAL, "LPT1"), Notice(NOTICE_DEVICE_QUERY_REMOVE, "COM3")}},
    };
    Ports({3, 4, 12});
    Start();
    auto selectedPort = [&] { return ComNumberOf(dialog->PortList().GetItemData(dialog->PortList().GetCurSel())); };
    // The user has chosen COM4; a run recorded COM3.
    auto userChoosesCom4 = [&] {
        dialog->OnUserSelectsPort(PositionOf(4));
        DeliverNotices();
        dialog->Shared().m_portNumber.store(3);
    };
    userChoosesCom4();
    int opensBefore = ports.openCalls;
    dialog->OnDeviceChange(Notice(NOTICE_DEVICE_ARRIVAL, "COM5"));
    const int opensPerRebuild = ports.openCalls - opensBefore;
    ASSERT_GT(opensPerRebuild, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.portOpen) {
            ASSERT_TRUE(line.Open(3));
        }
        userChoosesCom4();
        opensBefore = ports.openCalls;
        for (const DeviceChangeNotice& notice : c.batch) dialog->OnDeviceChange(notice);
        DeliverNotices();
        const bool rebuilt = ports.openCalls > opensBefore;
        const int oneByOne = selectedPort();

        userChoosesCom4();
        opensBefore = ports.openCalls;
        dialog->OnDeviceChanges(c.batch);
        DeliverNotices();
        EXPECT_EQ(ports.openCalls - opensBefore, rebuilt ? opensPerRebuild : 0);
        EXPECT_EQ(selectedPort(), oneByOne);
        if (c.portOpen) line.Close();
    }
}

// The filter is left on at the start, so the first click below finds the list already in that
// state.
TEST_F(Dialog, FilterBoxRebuildsOnlyWhenItChanges) {
    Ports({3});
    Start(false);
    const int opens = ports.openCalls;
    view.checks[IDC_FILTER] = CHECK_STATE_CHECKED;  // already what the list shows
    dialog->OnBnClickedFilter();
    EXPECT_EQ(ports.openCalls, opens);
    view.checks[IDC_FILTER] = CHECK_STATE_UNCHECKED;
    dialog->OnBnClickedFilter();
    EXPECT_GT(ports.openCalls, opens);
    EXPECT_EQ(dialog->PortCombo().m_filterMaker, 0);
    // "<None>" and COM3. With the filter on again the count falls to 1, because the plain serial
    // port is hidden and "<None>" remains.
    EXPECT_EQ(dialog->PortList().Count(), 2);
    view.checks[IDC_FILTER] = 2;  // indeterminate counts as on
    dialog->OnBnClickedFilter();
    EXPECT_EQ(dialog->PortCombo().m_filterMaker, 1);
    EXPECT_EQ(dialog->PortList().Count(), 1);
}

// Esc, the close box and Enter during an update: the user is asked before the device is left
// half written; idle, nothing is asked.
TEST_F(Dialog, ClosingAsksWhileAnUpdateRunsAndNeverWhenIdle) {
    HoldAfterDataFrames(3);
    Ports({7});
    Start();
    EXPECT_TRUE(dialog->OnCloseRequested()) << "no port";
    dialog->OnUserSelectsPort(PositionOf(7));
    view.nextFile = Firmware({200000});
    dialog->OnBnClickedBrowse();
    EXPECT_TRUE(dialog->OnCloseRequested()) << "ready";
    EXPECT_TRUE(view.questions.empty());

    dialog->OnBnClickedUpdate();
    ASSERT_TRUE(HeldAt(3));
    view.answerYes = false;
    EXPECT_FALSE(dialog->OnCloseRequested()) << "No keeps the dialog";
    ASSERT_EQ(view.questions.size(), 1u);
    EXPECT_EQ(view.questions[0].first,
              "An update is running. Stop it and close? The device keeps only the part of the image it has received.");
    EXPECT_EQ(view.questions[0].second, "Update Running");
    EXPECT_EQ(StateOf(view, *dialog), Shown::Updating) << "and the update goes on";
    EXPECT_TRUE(HeldAt(6)) << "the update went on after No";

    // A second close while the question is open is not asked again.
    view.whileAsking = [&] { EXPECT_FALSE(dialog->OnCloseRequested()); };
    view.answerYes = true;
    EXPECT_TRUE(dialog->OnCloseRequested()) << "Yes closes";
    EXPECT_EQ(view.questions.size(), 2u);
    view.whileAsking = nullptr;

    // Stopped, it is idle again: nothing is asked.
    dialog->OnBnClickedUpdate();
    Release();
    EXPECT_TRUE(dialog->OnCloseRequested());
    EXPECT_EQ(view.questions.size(), 2u);
    EXPECT_TRUE(view.boxes.empty());
}

TEST_F(Dialog, AResultWhileTheCloseQuestionIsOpenEndsItAndKeepsTheDialog) {
    Ports({7});
    Start();
    dialog->OnUserSelectsPort(PositionOf(7));
    view.nextFile = Firmware({3000});
    dialog->OnBnClickedBrowse();
    dialog->OnBnClickedUpdate();
    // The question's own event loop runs the worker's result.
    view.whileAsking = [&] { EXPECT_TRUE(WaitForBox()); };
    view.answerYes = true;  // what the user would have pressed had the box stayed
    EXPECT_FALSE(dialog->OnCloseRequested());
    ASSERT_EQ(view.endedWindows.size(), 1u);
    EXPECT_EQ(view.endedWindows[0], std::make_pair(std::string("Update Running"), DIALOG_RESULT_NO));
    ASSERT_EQ(view.boxes.size(), 1u);
    EXPECT_EQ(view.boxes[0].text, kUnsignedSuccess);
    EXPECT_EQ(StateOf(view, *dialog), Shown::Ready);
    view.whileAsking = nullptr;
    EXPECT_TRUE(dialog->OnCloseRequested()) << "idle now";
    EXPECT_EQ(view.questions.size(), 1u);
}

// Closing the window whatever the worker is doing: the handshake ends, the worker has left
// and the port is closed.
struct CloseCase {
    const char* name;
    // Brings the started fixture to the moment at which the window is to be closed. An empty
    // function closes it with the worker idle.
    std::function<void(Dialog&)> arrange;
};

void PrintTo(const CloseCase& c, std::ostream* out) { *out << c.name; }

class Closing : public Dialog, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(Closing, EndsTheWorkerAndClosesThePort) {
    Ports({7});
    Start();
    GetParam().arrange(*this);
    // The checks follow without any waiting, so OnDestroy may not return before the worker has
    // left and the port is closed.
    dialog->OnDestroy();
    EXPECT_EQ(dialog->Shared().m_workerExited.load(), 1);
    EXPECT_FALSE(line.IsOpen());
    // Closing in the middle of a run is not reported to the user, neither as a success nor as an
    // error.
    EXPECT_TRUE(view.boxes.empty());
}

INSTANTIATE_TEST_SUITE_P(Dialog, Closing,
                         ::testing::Values(CloseCase{"WhileIdle", [](Dialog&) {}},
                                           CloseCase{"DuringTheTransfer",
                                                     [](Dialog& run) {
                                                         run.dialog->OnUserSelectsPort(run.PositionOf(7));
                                                         run.view.nextFile = run.Firmware({20000});
                                                         run.dialog->OnBnClickedBrowse();
                                                         run.dialog->OnBnClickedUpdate();
                                                         for (int i = 0;
                                                              i < 100000 && run.DeviceCounts().dataFrames < 3; ++i) {
                                                             std::this_thread::sleep_for(std::chrono::microseconds(50));
                                                         }
                                                     }},
                                           CloseCase{
                                               "WhileTheDeviceRestarts",
                                               [](Dialog& run) {
                                                   run.device.Faults().restartOnVerify = 1;
                                                   run.line.SetScript([&run](const WrittenFrame& frame, FakeLine& l) {
                                                       std::lock_guard<std::mutex> guard(run.deviceLock);
                                                       l.Reply(AskDevice(run.device, frame));
                                                       if (run.device.TakeRestartRequest())
                                                           l.openable = [](int) { return false; };
                                                   });
                                                   run.dialog->OnUserSelectsPort(run.PositionOf(7));
                                                   run.view.nextFile = run.Firmware({1000});
                                                   run.dialog->OnBnClickedBrowse();
                                                   run.dialog->OnBnClickedUpdate();
                                                   for (int i = 0; i < 100000 && run.DeviceCounts().verifies < 1; ++i) {
                                                       std::this_thread::sleep_for(std::chrono::microseconds(50));
                                                   }
                                               }}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// The newest release from a catalogue folder made by the test: Browse's menu, the release chosen
// for the device's variant and fetched on the job's thread, the update run on the cached file,
// and the release named in the result.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> PatternImage(size_t size) {
    return tools::BuildImage({{sim::FLASH_BASE, tools::PatternBytes(size, static_cast<uint32_t>(size)), "r"}});
}

class NewestRelease : public Dialog {
public:
    catalogue::test::CatalogueFolder folder;
    std::filesystem::path stateFolder = std::filesystem::path(folder.Path() + "-state");
    std::string rootPath = folder.Path() + "-root.json";
    std::optional<PrivateKeyFile> key;
    SignaturePolicy signatures;
    int64_t now = static_cast<int64_t>(std::time(nullptr));

    void SetUp() override {
        Dialog::SetUp();
        std::string error;
        std::vector<std::string> warnings;
        auto policy =
            MakeSignaturePolicy({}, {TOLVANE_SIGNING_FIXTURES "/tolvane-development.pub"}, false, error, warnings);
        ASSERT_TRUE(policy.has_value()) << error;
        signatures = *policy;
        key = ParsePrivateKeyFile(
            ReadSmallFile(TOLVANE_SIGNING_FIXTURES "/tolvane-development.key", KEY_FILE_LIMIT, error).value_or(""),
            error);
        ASSERT_TRUE(key.has_value()) << error;
        std::ofstream(rootPath, std::ios::binary)
            << folder.SignedRoot(folder.Root(1, {0, 1}, 2, {2, 3}, 2, now + 86400), {0, 1});
    }
    void TearDown() override {
        Dialog::TearDown();
        std::filesystem::remove_all(stateFolder);
        std::filesystem::remove(rootPath);
    }
    // A signed package of its own bytes for `variants`, listed in the folder.
    catalogue::Release SignedRelease(const std::string& version, std::vector<uint8_t> variants, size_t size) {
        std::string reason;
        const std::vector<uint8_t> image = PatternImage(size);
        const auto signature = tools::SignPackage(image, *key, version, 1797465600, reason);
        EXPECT_TRUE(signature.has_value()) << reason;
        catalogue::Release release = folder.AddRelease(version, std::move(variants));
        release.package = folder.Listed(release.package.path, std::string(image.begin(), image.end()));
        release.signature = folder.Listed(release.signature.path, std::string(signature->begin(), signature->end()));
        return release;
    }
    void WriteCatalogue(uint64_t version, std::vector<catalogue::Release> releases) {
        catalogue::CataloguePayload payload;
        payload.version = version;
        payload.expires = now + 86400;
        payload.releases = std::move(releases);
        folder.WriteCatalogue(payload, {2, 3});
    }
    void StartWithCatalogue() {
        dialog = std::make_unique<CTolvaneDlg>(view, line, portList, clock);
        dialog->SetSignaturePolicy(signatures);
        NewestReleaseSettings settings;
        settings.request.location = folder.Path();
        settings.request.rootPath = rootPath;
        settings.request.stateFolder = stateFolder.string();
        dialog->SetNewestReleaseSettings(settings);
        dialog->PortCombo().m_filterMaker = 0;
        dialog->OnInitDialog();
        DeliverNotices();
    }
    void ChooseNewest() {
        dialog->OnUserSelectsPort(PositionOf(7));
        view.nextMenuItem = 1;
        dialog->OnBnClickedBrowse();
    }
    catalogue::CatalogueState State() {
        std::string error;
        const auto text = catalogue::ReadOwnFile(stateFolder.string(), catalogue::STATE_FILE_NAME, 1 << 16, error);
        if (!text) return {};
        return catalogue::ParseState(*text, error).value_or(catalogue::CatalogueState{});
    }
};

TEST_F(NewestRelease, BrowseOffersItOnlyWhenACatalogueIsConfigured) {
    Ports({7});
    Start();
    dialog->OnUserSelectsPort(PositionOf(7));
    view.nextFile = Firmware({100});
    dialog->OnBnClickedBrowse();
    EXPECT_TRUE(view.menus.empty()) << "Browse showed a menu without a catalogue";
    EXPECT_EQ(view.texts[IDC_PROGRESS], *view.nextFile);
    dialog->OnDestroy();
    dialog.reset();

    StartWithCatalogue();
    EXPECT_EQ(view.texts[IDC_PROGRESS], NO_FIRMWARE_TEXT);
    dialog->OnUserSelectsPort(PositionOf(7));
    view.nextMenuItem = std::nullopt;  // dismissed: nothing changes
    dialog->OnBnClickedBrowse();
    ASSERT_EQ(view.menus.size(), 1u);
    EXPECT_EQ(view.menus[0].first, IDC_BROWSE);
    EXPECT_EQ(view.menus[0].second, (std::vector<std::string>{BROWSE_FILE_ITEM, BROWSE_NEWEST_ITEM}));
    EXPECT_EQ(view.texts[IDC_PROGRESS], NO_FIRMWARE_TEXT);
    EXPECT_EQ(StateOf(view, *dialog), Shown::PortOnly);

    view.nextMenuItem = 1;
    dialog->OnBnClickedBrowse();
    EXPECT_EQ(view.texts[IDC_PROGRESS], "Newest release (catalogue " + folder.Path() + ")");
    EXPECT_EQ(StateOf(view, *dialog), Shown::Ready);
    // The port list's change keeps Update on: nothing to read yet.
    dialog->OnCbnSelchangePort();
    EXPECT_EQ(StateOf(view, *dialog), Shown::Ready);

    view.nextMenuItem = 0;  // back to a file
    dialog->OnBnClickedBrowse();
    EXPECT_EQ(view.texts[IDC_PROGRESS], *view.nextFile);
    EXPECT_EQ(StateOf(view, *dialog), Shown::Ready);
    std::filesystem::remove(*view.nextFile);
}

TEST_F(NewestRelease, UnderRequireCatalogueBrowseTakesOnlyTheNewestRelease) {
    WriteCatalogue(3, {SignedRelease("2.5.0", {1}, 700)});
    Ports({7});
    dialog = std::make_unique<CTolvaneDlg>(view, line, portList, clock);
    dialog->SetSignaturePolicy(signatures);
    NewestReleaseSettings settings;
    settings.policy.location = folder.Path();
    settings.policy.requireCatalogue = true;
    settings.policy.place = "/etc/tolvane/policy";
    settings.request.stateFolder = stateFolder.string();  // Update is not pressed here
    dialog->SetNewestReleaseSettings(settings);
    dialog->PortCombo().m_filterMaker = 0;
    dialog->OnInitDialog();
    DeliverNotices();
    dialog->OnUserSelectsPort(PositionOf(7));
    view.nextFile = "/unlisted.bin";
    dialog->OnBnClickedBrowse();
    EXPECT_TRUE(view.menus.empty()) << "a file was offered under require-catalogue";
    EXPECT_EQ(view.texts[IDC_PROGRESS], "Newest release (catalogue " + folder.Path() + ")");
    EXPECT_EQ(StateOf(view, *dialog), Shown::Ready);
}

TEST_F(NewestRelease, UpdatesToTheNewestForTheDevicesVariantAndNamesIt) {
    // 2.6.0 is newer but not for this device (variant 0x01); 2.5.0 is newer than 2.4.0.
    const catalogue::Release chosen = SignedRelease("2.5.0", {1, 2}, 2500);
    WriteCatalogue(3, {SignedRelease("2.4.0", {1}, 1500), chosen, SignedRelease("2.6.0", {2}, 3500)});
    Ports({7});
    StartWithCatalogue();
    ChooseNewest();
    dialog->OnBnClickedUpdate();
    ASSERT_TRUE(WaitForBox());
    EXPECT_EQ(view.boxes[0].text,
              "Upgrade Successful\n\nThe package was signed by \"Tolvane development key - not for releases\" "
              "(key 3e8ceb018019e00d), version 2.5.0, 2026-12-17.\n\nRelease 2.5.0 (stable, catalogue version 3)");
    EXPECT_EQ(view.boxes[0].icon, MessageIcon::Information);
    const sim::DeviceStats counts = DeviceCounts();
    EXPECT_EQ(counts.begins, 1u);
    {
        std::lock_guard<std::mutex> guard(deviceLock);
        EXPECT_EQ(device.CompareFlash(PatternImage(2500)), "");
    }
    // The download's progress reached the bar before the update's own.
    EXPECT_NE(std::find(view.positions.begin(), view.positions.end(), 100), view.positions.end());
    EXPECT_EQ(view.texts[IDC_PROGRESS], "Newest release (catalogue " + folder.Path() + ")");
    EXPECT_EQ(StateOf(view, *dialog), Shown::Ready);
    const catalogue::CatalogueState state = State();
    EXPECT_EQ(state.catalogueVersion, 3u);
    EXPECT_EQ(state.installed.at(1), "2.5.0");
    EXPECT_TRUE(std::filesystem::exists(stateFolder / "packages" / (chosen.package.sha256 + ".bin")));
}

struct RefusalCase {
    const char* name;
    std::function<void(NewestRelease&)> make;
    const char* words;  // in the message
    bool deviceAsked;   // the identify request went out (nothing else ever does)
};

class NewestReleaseRefused : public NewestRelease, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(NewestReleaseRefused, SaysTheAttackAndSendsNothingButIdentify) {
    GetParam().make(*this);
    Ports({7});
    StartWithCatalogue();
    ChooseNewest();
    dialog->OnBnClickedUpdate();
    ASSERT_TRUE(WaitForBox());
    EXPECT_EQ(view.boxes[0].caption, NEWEST_REFUSED_CAPTION);
    EXPECT_EQ(view.boxes[0].icon, MessageIcon::Error);
    EXPECT_NE(view.boxes[0].text.find("the device was not changed"), std::string::npos) << view.boxes[0].text;
    EXPECT_NE(view.boxes[0].text.find(GetParam().words), std::string::npos) << view.boxes[0].text;
    EXPECT_EQ(DeviceCounts().begins, 0u);
    for (const WrittenFrame& frame : line.Frames()) EXPECT_TRUE(frame.IsControl(0x00)) << "more than identify was sent";
    EXPECT_EQ(line.Frames().empty(), !GetParam().deviceAsked);
    EXPECT_EQ(view.texts[IDC_PROGRESS], "Newest release (catalogue " + folder.Path() + ")");
    EXPECT_EQ(StateOf(view, *dialog), Shown::Ready);
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, NewestReleaseRefused,
    ::testing::Values(RefusalCase{"rollback",
                                  [](NewestRelease& run) {
                                      run.WriteCatalogue(12, {run.SignedRelease("2.5.0", {1}, 500)});
                                      catalogue::CatalogueState seen;
                                      seen.rootVersion = 1;
                                      seen.catalogueVersion = 14;
                                      std::string error;
                                      ASSERT_TRUE(catalogue::WriteFileAtomically(run.stateFolder.string(),
                                                                                 catalogue::STATE_FILE_NAME,
                                                                                 catalogue::FormatState(seen), error))
                                          << error;
                                  },
                                  "someone may be holding back updates", false},
                      RefusalCase{"key_compromise_below_threshold",
                                  [](NewestRelease& run) {
                                      catalogue::CataloguePayload payload;
                                      payload.version = 3;
                                      payload.expires = run.now + 86400;
                                      payload.releases = {run.SignedRelease("2.5.0", {1}, 500)};
                                      run.folder.WriteCatalogue(payload, {2});
                                  },
                                  "not signed by enough of the maker's catalogue keys", false},
                      RefusalCase{
                          "wrong_software",
                          [](NewestRelease& run) { run.WriteCatalogue(3, {run.SignedRelease("2.5.0", {2}, 500)}); },
                          "the catalogue lists no release on the channel \"stable\" for", true},
                      RefusalCase{"arbitrary_package",
                                  [](NewestRelease& run) {
                                      run.WriteCatalogue(3, {run.SignedRelease("2.5.0", {1}, 500)});
                                      // The mirror serves other bytes of the listed length.
                                      std::string bytes = ReadAll(run.folder.Path() + "/fw-2.5.0-stable.bin");
                                      bytes[bytes.size() / 2] ^= 0x20;
                                      run.folder.Write("fw-2.5.0-stable.bin", bytes);
                                  },
                                  "a mirror may be serving a changed file", true}),
    [](const auto& testCase) { return std::string(testCase.param.name); });
}  // namespace
}  // namespace tolvane::testing

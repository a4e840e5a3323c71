// A whole update through the real window: the simulated device on a pseudo-terminal, listed as
// a Quarnel port, chosen in the combo box; the firmware chosen with Browse; Update clicked; the
// result's message box answered. Saves a picture of the window in mid-update in the build tree.
#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "app/simulated_port_source.h"
#include "app/tolvane_dialog.h"
#include "controls/qt/text_progress_bar.h"
#include "discovery/linux/sysfs_port_list.h"
#include "serial/com_number.h"
#include "serial/serial_port.h"
#include "tests/qt/qt_test_support.h"
#include "update/device/image_format.h"
#include "update/clock.h"

namespace tolvane {
namespace {

using testing::MessageBoxAnswerer;
using testing::ReadFile;
using testing::ScriptedDialogView;
using testing::SimulatedDevice;
using testing::TempDir;

constexpr int kComNumber = 300;
constexpr char kMakerEntry[] = "Quarnel Debug Port (COM300)";

// Drops the list down and clicks row `index`, as a person would.
void ChooseInList(QComboBox* combo, int index) {
    combo->showPopup();
    QAbstractItemView* list = combo->view();
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->isVisible(); }, 10000));
    const QRect row = list->visualRect(list->model()->index(index, 0));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row.center());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !list->isVisible(); }, 10000));
}

void WriteFirmware(const std::string& path, const std::vector<tools::Region>& regions) {
    const tools::Bytes image = tools::BuildImage(regions);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
}

TEST(UpdateThroughTheWindow, UpdatesTheSimulatedDeviceAndReportsSuccess) {
    TempDir dir;
    // Three regions, so the bar moves through many positions.
    const std::vector<tools::Region> regions = {
        {0x08000000, tools::PatternBytes(96 * 1024, 1), "boot"},
        {0x08020000, tools::PatternBytes(40 * 1024, 2), "app"},
        {0x08040000, tools::PatternBytes(8 * 1024, 3), "data"},
    };
    const std::string firmware = (dir.Path() / "firmware.bin").string();
    WriteFirmware(firmware, regions);
    const std::filesystem::path dump = dir.Path() / "flash.dump";
    SimulatedDevice device(dir.Path(), {"--dump", dump.string()});
    ASSERT_FALSE(device.Port().empty()) << device.Log();
    ASSERT_TRUE(BindComNumber(kComNumber, device.Port()));

    SysfsPortList systemPorts;
    SimulatedPortSource ports(systemPorts, kComNumber);
    SerialPort port;
    SteadyClock clock;
    ScriptedDialogView view(port, ports, clock);
    view.chosenFile = firmware;
    const std::string picture = std::string(TOLVANE_QT_ARTIFACT_DIR) + "/tolvane-dialog-mid-update.png";
    bool pictured = false;
    view.onProgress = [&](int position) {
        if (pictured || position < 40 || position > 70) return;
        pictured = view.grab().toImage().save(QString::fromStdString(picture));
    };
    view.Start();
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, 10000));

    auto* combo = qobject_cast<QComboBox*>(view.Control(IDC_PORT));
    auto* update = qobject_cast<QPushButton*>(view.Control(IDC_UPDATE));
    auto* progress = qobject_cast<CTextProgressCtrl*>(view.Control(IDC_PROGRESS));
    const int entry = combo->findText(kMakerEntry);
    ASSERT_GE(entry, 1) << "the simulated device is listed as a Quarnel port";

    // The user picks "<None>", then the device, in the dropped-down list.
    auto choose = [&](int index) { ChooseInList(combo, index); };
    choose(0);
    EXPECT_EQ(view.Logic().PortList().GetCurSel(), 0);
    EXPECT_FALSE(view.Control(IDC_BROWSE)->isEnabled());
    choose(entry);
    EXPECT_EQ(view.Logic().PortList().GetCurSel(), entry);
    EXPECT_EQ(combo->currentText(), kMakerEntry);
    ASSERT_TRUE(view.Control(IDC_BROWSE)->isEnabled());
    EXPECT_FALSE(update->isEnabled()) << "no firmware yet";

    QTest::mouseClick(view.Control(IDC_BROWSE), Qt::LeftButton);
    ASSERT_EQ(view.fileRequests.size(), 1u);
    EXPECT_EQ(view.fileRequests[0].first, "Select firmware BIN file");
    EXPECT_EQ(progress->Text().toStdString(), firmware);
    ASSERT_TRUE(update->isEnabled());

    MessageBoxAnswerer answerer;
    QTest::mouseClick(update, Qt::LeftButton);
    EXPECT_EQ(update->text(), "Stop");
    EXPECT_FALSE(combo->isEnabled());
    EXPECT_FALSE(view.Control(IDC_BROWSE)->isEnabled());
    EXPECT_FALSE(view.Control(IDC_FILTER)->isEnabled());

    ASSERT_TRUE(QTest::qWaitFor([&] { return !answerer.Boxes().empty(); }, 120000)) << device.Log();
    ASSERT_EQ(answerer.Boxes().size(), 1u);
    EXPECT_EQ(answerer.Boxes()[0].text.toStdString(), "Upgrade Successful\n\n" + std::string(UNSIGNED_PACKAGE_NOTE));
    EXPECT_EQ(answerer.Boxes()[0].caption, "Info");
    EXPECT_EQ(answerer.Boxes()[0].icon, QMessageBox::Information);
    EXPECT_TRUE(answerer.Boxes()[0].modal);

    // The bar went up, reached the top, and went back to empty with the result.
    ASSERT_FALSE(view.positions.empty());
    EXPECT_TRUE(std::any_of(view.positions.begin(), view.positions.end(), [](int p) { return p > 0 && p < 100; }));
    EXPECT_EQ(*std::max_element(view.positions.begin(), view.positions.end()), 100);
    EXPECT_EQ(view.positions.back(), 0);
    const auto top = std::find(view.positions.begin(), view.positions.end(), 100);
    EXPECT_TRUE(std::is_sorted(view.positions.begin(), top)) << "no step backwards on the way up";

    // Ready again.
    EXPECT_EQ(update->text(), "Update");
    EXPECT_TRUE(update->isEnabled());
    EXPECT_TRUE(combo->isEnabled());
    EXPECT_TRUE(view.Control(IDC_BROWSE)->isEnabled());
    EXPECT_TRUE(view.Control(IDC_FILTER)->isEnabled());
    EXPECT_EQ(progress->Pos(), 0);
    EXPECT_EQ(combo->currentText(), kMakerEntry);
    EXPECT_EQ(progress->Text().toStdString(), firmware);
    {
        WorkerShared& shared = view.Logic().Shared();
        EXPECT_FALSE(shared.m_updateRequested.IsPending());
    }
    EXPECT_TRUE(pictured) << picture;
    if (pictured) std::printf("mid-update picture of the window: %s\n", picture.c_str());

    view.close();
    EXPECT_FALSE(view.Logic().WorkerRunning());
    device.Stop();
    std::string expected;
    for (const auto& region : regions) expected.append(region.data.begin(), region.data.end());
    EXPECT_TRUE(ReadFile(dump) == expected) << "the device's flash holds every region";
    EXPECT_NE(device.Log().find("VERIFY ok regions=3"), std::string::npos) << device.Log();
    UnbindComNumber(kComNumber);
}

TEST(UpdateThroughTheWindow, ClosingMidUpdateStopsTheWorkerAndReportsNothing) {
    TempDir dir;
    const std::string firmware = (dir.Path() / "firmware.bin").string();
    WriteFirmware(firmware, {{0x08000000, tools::PatternBytes(256 * 1024, 4), "big"}});
    // At the real line speed, so the run is still going when the window closes.
    SimulatedDevice device(dir.Path(), {"--baud", "921600"});
    ASSERT_FALSE(device.Port().empty()) << device.Log();
    ASSERT_TRUE(BindComNumber(kComNumber + 1, device.Port()));

    TempDir empty;
    SysfsPortList systemPorts(empty.Path().string());
    SimulatedPortSource ports(systemPorts, kComNumber + 1);
    SerialPort port;
    SteadyClock clock;
    ScriptedDialogView view(port, ports, clock);
    view.chosenFile = firmware;
    // Closed from inside the handling of the worker's progress: the worst moment.
    bool closed = false;
    view.onProgress = [&](int position) {
        if (closed || position <= 0) return;
        closed = true;
        view.close();
    };
    view.Start();
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, 10000));
    auto* combo = qobject_cast<QComboBox*>(view.Control(IDC_PORT));
    ASSERT_EQ(combo->currentText(), "Quarnel Debug Port (COM301)") << "the only Quarnel port is chosen by itself";
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.Control(IDC_BROWSE)->isEnabled(); }, 10000));
    QTest::mouseClick(view.Control(IDC_BROWSE), Qt::LeftButton);

    MessageBoxAnswerer answerer;
    answerer.AnswerQuestionsWith(QMessageBox::Yes);
    QTest::mouseClick(view.Control(IDC_UPDATE), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.Ended(); }, 120000)) << device.Log();
    EXPECT_TRUE(closed);
    EXPECT_FALSE(view.isVisible());
    // Asked first, and Yes closed it.
    ASSERT_EQ(answerer.Boxes().size(), 1u);
    EXPECT_TRUE(answerer.Boxes()[0].question);
    EXPECT_EQ(answerer.Boxes()[0].text.toStdString(), CLOSE_WHILE_UPDATING_TEXT);
    EXPECT_FALSE(view.Logic().WorkerRunning()) << "OnDestroy waited for the worker";
    EXPECT_EQ(view.Logic().Shared().m_workerExited.load(), 1);
    EXPECT_FALSE(port.IsOpen()) << "the worker closed the port as it exited";
    // Whatever the worker had queued is dropped: no more positions, no result box.
    const size_t positions = view.positions.size();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(view.positions.size(), positions);
    EXPECT_EQ(answerer.Boxes().size(), 1u) << "only the question";

    device.Stop();
    EXPECT_EQ(device.Log().find("VERIFY ok"), std::string::npos) << "the run did not go on to the end";
    UnbindComNumber(kComNumber + 1);
}

TEST(UpdateThroughTheWindow, EscCloseAndEnterMidUpdateAskAndNoLetsTheUpdateFinish) {
    TempDir dir;
    const std::string firmware = (dir.Path() / "firmware.bin").string();
    const std::vector<tools::Region> regions = {{0x08000000, tools::PatternBytes(128 * 1024, 7), "big"}};
    WriteFirmware(firmware, regions);
    const std::filesystem::path dump = dir.Path() / "flash.dump";
    SimulatedDevice device(dir.Path(), {"--baud", "921600", "--dump", dump.string()});
    ASSERT_FALSE(device.Port().empty()) << device.Log();
    ASSERT_TRUE(BindComNumber(kComNumber + 4, device.Port()));

    TempDir empty;
    SysfsPortList systemPorts(empty.Path().string());
    SimulatedPortSource ports(systemPorts, kComNumber + 4);
    SerialPort port;
    SteadyClock clock;
    ScriptedDialogView view(port, ports, clock);
    view.chosenFile = firmware;
    view.Start();
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, 10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.Control(IDC_BROWSE)->isEnabled(); }, 10000));
    QTest::mouseClick(view.Control(IDC_BROWSE), Qt::LeftButton);

    MessageBoxAnswerer answerer;  // answers No
    auto* update = qobject_cast<QPushButton*>(view.Control(IDC_UPDATE));
    QTest::mouseClick(update, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view.positions.empty() && view.positions.back() > 0; }, 60000))
        << device.Log();
    struct Attempt {
        const char* name;
        std::function<void()> act;
    };
    const std::vector<Attempt> attempts = {
        {"Esc", [&] { QTest::keyClick(&view, Qt::Key_Escape); }},
        {"the close button", [&] { view.close(); }},
        {"Enter with no push button focused",
         [&] {
             update->clearFocus();
             QTest::keyClick(&view, Qt::Key_Return);
         }},
    };
    for (const Attempt& attempt : attempts) {
        SCOPED_TRACE(attempt.name);
        const size_t asked = answerer.Boxes().size();
        attempt.act();
        ASSERT_EQ(answerer.Boxes().size(), asked + 1) << "a question before closing";
        const auto& box = answerer.Boxes().back();
        EXPECT_TRUE(box.question);
        EXPECT_EQ(box.text.toStdString(), CLOSE_WHILE_UPDATING_TEXT);
        EXPECT_EQ(box.caption.toStdString(), CLOSE_WHILE_UPDATING_CAPTION);
        EXPECT_EQ(box.icon, QMessageBox::Warning);
        EXPECT_EQ(box.defaultButton, QMessageBox::No) << "a second Enter keeps the dialog";
        EXPECT_TRUE(box.modal);
        EXPECT_FALSE(view.Ended());
        EXPECT_TRUE(view.isVisible());
        EXPECT_EQ(update->text(), "Stop") << "No lets the update go on";
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return answerer.Boxes().size() == attempts.size() + 1; }, 120000))
        << device.Log();
    EXPECT_EQ(answerer.Boxes().back().text.toStdString(),
              "Upgrade Successful\n\n" + std::string(UNSIGNED_PACKAGE_NOTE));

    // Idle, the close button closes at once.
    view.close();
    EXPECT_TRUE(view.Ended());
    EXPECT_EQ(answerer.Boxes().size(), attempts.size() + 1) << "nothing asked when idle";
    device.Stop();
    std::string expected;
    for (const auto& region : regions) expected.append(region.data.begin(), region.data.end());
    EXPECT_TRUE(ReadFile(dump) == expected) << "the device's flash holds the image";
    UnbindComNumber(kComNumber + 4);
}

TEST(UpdateThroughTheWindow, AfterStopTheDeviceNowChosenIsTheOneUpdated) {
    // Two devices. An update of the first is stopped (its port stays open); the person then
    // chooses the second in the list and presses Update: the second is updated, the first
    // is left as the stopped run left it.
    TempDir dir;
    const std::string firmware = (dir.Path() / "firmware.bin").string();
    const std::vector<tools::Region> regions = {{0x08000000, tools::PatternBytes(64 * 1024, 5), "a"},
                                                {0x08020000, tools::PatternBytes(16 * 1024, 6), "b"}};
    WriteFirmware(firmware, regions);
    const std::filesystem::path dumpFirst = dir.Path() / "first.dump";
    const std::filesystem::path dumpSecond = dir.Path() / "second.dump";
    TempDir firstDir;
    TempDir secondDir;
    // The first at the real line speed, so the run is still going when Stop is pressed.
    SimulatedDevice first(firstDir.Path(), {"--baud", "921600", "--dump", dumpFirst.string()});
    SimulatedDevice second(secondDir.Path(), {"--dump", dumpSecond.string()});
    ASSERT_FALSE(first.Port().empty()) << first.Log();
    ASSERT_FALSE(second.Port().empty()) << second.Log();
    ASSERT_TRUE(BindComNumber(kComNumber + 2, first.Port()));
    ASSERT_TRUE(BindComNumber(kComNumber + 3, second.Port()));

    TempDir empty;
    SysfsPortList systemPorts(empty.Path().string());
    SimulatedPortSource firstPort(systemPorts, kComNumber + 2);
    SimulatedPortSource ports(firstPort, kComNumber + 3);
    SerialPort port;
    SteadyClock clock;
    ScriptedDialogView view(port, ports, clock);
    view.chosenFile = firmware;
    view.Start();
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, 10000));

    // Filter off: every port under its own name.
    QTest::mouseClick(view.Control(IDC_FILTER), Qt::LeftButton);
    auto* combo = qobject_cast<QComboBox*>(view.Control(IDC_PORT));
    auto* update = qobject_cast<QPushButton*>(view.Control(IDC_UPDATE));
    const int firstEntry = combo->findText(QString::fromStdString(SimulatedPortFriendlyName(kComNumber + 2)));
    const int secondEntry = combo->findText(QString::fromStdString(SimulatedPortFriendlyName(kComNumber + 3)));
    ASSERT_GE(firstEntry, 1);
    ASSERT_GE(secondEntry, 1);

    ChooseInList(combo, firstEntry);
    QTest::mouseClick(view.Control(IDC_BROWSE), Qt::LeftButton);
    MessageBoxAnswerer answerer;
    QTest::mouseClick(update, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view.positions.empty() && view.positions.back() > 0; }, 60000))
        << first.Log();
    const size_t positionsBeforeStop = view.positions.size();
    QTest::mouseClick(update, Qt::LeftButton);  // Stop
    EXPECT_EQ(update->text(), "Update");
    // The worker has withdrawn the run once it puts the bar back to 0.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return view.positions.size() > positionsBeforeStop && view.positions.back() == 0; }, 20000));
    EXPECT_TRUE(port.IsOpen()) << "a stopped run keeps its port";

    ChooseInList(combo, combo->findText(QString::fromStdString(SimulatedPortFriendlyName(kComNumber + 3))));
    EXPECT_EQ(combo->currentText().toStdString(), SimulatedPortFriendlyName(kComNumber + 3));
    QTest::mouseClick(update, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !answerer.Boxes().empty(); }, 120000)) << second.Log();
    ASSERT_EQ(answerer.Boxes().size(), 1u);
    EXPECT_EQ(answerer.Boxes()[0].text.toStdString(), "Upgrade Successful\n\n" + std::string(UNSIGNED_PACKAGE_NOTE));
    EXPECT_EQ(view.Logic().Shared().m_portNumber.load(), kComNumber + 3);

    view.close();
    first.Stop();
    second.Stop();
    std::string expected;
    for (const auto& region : regions) expected.append(region.data.begin(), region.data.end());
    EXPECT_TRUE(ReadFile(dumpSecond) == expected) << "the chosen device holds every region";
    EXPECT_NE(second.Log().find("VERIFY ok"), std::string::npos) << second.Log();
    EXPECT_EQ(first.Log().find("VERIFY ok"), std::string::npos) << "the stopped device was not updated";
    UnbindComNumber(kComNumber + 2);
    UnbindComNumber(kComNumber + 3);
}

}  // namespace
}  // namespace tolvane

// An update through the real window while a hot-plug storm of other ports goes on: adapters
// plugged in and pulled out by whole hubs, their notices reaching the window as udev's do
// (a descriptor handed to WatchPortEvents). The update must finish as without the storm, the
// port in use must stay selected through every rebuild, and the list must end as the tree.
#include <QComboBox>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/simulated_port_source.h"
#include "discovery/linux/sysfs_port_list.h"
#include "discovery/linux/sysfs_reader.h"
#include "discovery/win32/port_entry.h"
#include "serial/com_number.h"
#include "serial/serial_port.h"
#include "tests/qt/hot_plug_storm.h"
#include "tests/qt/qt_test_support.h"
#include "update/device/image_format.h"
#include "update/clock.h"

namespace tolvane {
namespace {

using testing::HotPlugStorm;
using testing::MessageBoxAnswerer;
using testing::NoticePipe;
using testing::ReadFile;
using testing::ScriptedDialogView;
using testing::SimulatedDevice;
using testing::TempDir;

constexpr int kComNumber = 310;
constexpr int kBursts = 9;  // 144 notices, the last one leaving group 0 plugged in
constexpr auto kBurstSpacing = std::chrono::milliseconds(100);

// Records which port the list has selected after every change the logic makes to it.
class SelectionWatchingView : public ScriptedDialogView {
public:
    using ScriptedDialogView::ScriptedDialogView;
    bool watching = false;
    std::vector<uint32_t> selections;

    void PortListChanged() override {
        ScriptedDialogView::PortListChanged();
        if (!watching) return;
        const SortedListModel& list = Logic().PortList();
        const int selected = list.GetCurSel();
        selections.push_back(selected >= 0 ? list.GetItemData(selected) : 0u);
    }
};

TEST(HotPlugStormInTheWindow, UpdateSucceedsThePortInUseStaysSelectedAndTheListEndsAsTheTree) {
    TempDir dir;
    const std::vector<tools::Region> regions = {{0x08000000, tools::PatternBytes(96 * 1024, 7), "app"},
                                                {0x08020000, tools::PatternBytes(16 * 1024, 8), "data"}};
    const std::string firmware = (dir.Path() / "firmware.bin").string();
    {
        const tools::Bytes image = tools::BuildImage(regions);
        std::ofstream(firmware, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    const std::filesystem::path dump = dir.Path() / "flash.dump";
    // At the real line speed, so the update outlasts the storm.
    SimulatedDevice device(dir.Path(), {"--baud", "921600", "--dump", dump.string()});
    ASSERT_FALSE(device.Port().empty()) << device.Log();
    ASSERT_TRUE(BindComNumber(kComNumber, device.Port()));

    discovery_test::SysfsFixture tree;
    tree.AddUart(0, 4);  // COM1, there throughout
    NoticePipe notices;
    HotPlugStorm storm(tree, notices, 1);
    const auto sysfs = std::make_shared<const SysfsReader>(tree.Root());
    SysfsPortList systemPorts(sysfs);
    SimulatedPortSource ports(systemPorts, kComNumber);
    SerialPort port;
    SteadyClock clock;
    SelectionWatchingView view(port, ports, clock);
    view.chosenFile = firmware;
    view.Start();
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, 10000));

    auto* combo = qobject_cast<QComboBox*>(view.Control(IDC_PORT));
    auto* update = qobject_cast<QPushButton*>(view.Control(IDC_UPDATE));
    QTest::mouseClick(view.Control(IDC_FILTER), Qt::LeftButton);  // every port, so the storm's are listed
    const int entry = combo->findText(QString::fromStdString(SimulatedPortFriendlyName(kComNumber)));
    ASSERT_GE(entry, 1);
    view.Logic().OnUserSelectsPort(entry);
    QTest::mouseClick(view.Control(IDC_BROWSE), Qt::LeftButton);
    ASSERT_TRUE(update->isEnabled());

    int handled = 0;
    int handledWhileUpdating = 0;
    view.WatchPortEvents(notices.ReadFd(), [&] {
        auto notice = notices.Receive();
        if (notice) {
            ++handled;
            if (update->text() == "Stop") ++handledWhileUpdating;
        }
        return notice;
    });
    // The storm starts once the data is moving and sends its bursts within a second.
    std::jthread stormer;
    view.onProgress = [&](int position) {
        if (position <= 0 || stormer.joinable()) return;
        stormer = std::jthread([&] {
            for (int b = 0; b < kBursts; ++b) {
                if (b > 0) std::this_thread::sleep_for(kBurstSpacing);
                storm.Burst();
            }
        });
    };

    MessageBoxAnswerer answerer;
    view.watching = true;
    QTest::mouseClick(update, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !answerer.Boxes().empty(); }, 120000)) << device.Log();
    ASSERT_TRUE(stormer.joinable()) << "the update moved its bar";
    stormer.join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return handled == storm.NoticesSent() && !view.PortNoticesPending(); }, 20000));
    QCoreApplication::processEvents();  // the list's queued selection notices
    view.watching = false;

    ASSERT_EQ(answerer.Boxes().size(), 1u);
    EXPECT_EQ(answerer.Boxes()[0].text.toStdString(), "Upgrade Successful\n\n" + std::string(UNSIGNED_PACKAGE_NOTE));
    EXPECT_EQ(storm.NoticesSent(), kBursts * HotPlugStorm::kNoticesPerBurst);
    EXPECT_GT(handledWhileUpdating, 0) << "the storm reached the window while the update ran";
    std::printf("notices: %d sent, %d handled while the update ran\n", storm.NoticesSent(), handledWhileUpdating);

    // The port in use stayed selected through every rebuild.
    ASSERT_FALSE(view.selections.empty());
    const std::set<uint32_t> selected(view.selections.begin(), view.selections.end());
    EXPECT_EQ(selected, std::set<uint32_t>{kComNumber});
    EXPECT_EQ(view.Logic().Shared().m_portNumber.load(), kComNumber);

    // The list ends as the tree is: <None>, COM1, the simulated port and the adapters present.
    const SortedListModel& list = view.Logic().PortList();
    std::set<int> listed;
    for (int i = 0; i < list.Count(); ++i) listed.insert(static_cast<int>(list.GetItemData(i) & PORT_NUMBER_MASK));
    std::set<int> present = storm.PresentComNumbers();
    EXPECT_EQ(present.size(), static_cast<size_t>(HotPlugStorm::kNoticesPerBurst)) << "group 0 is plugged in";
    present.insert({0, 1, kComNumber});
    EXPECT_EQ(listed, present);
    EXPECT_EQ(list.Count(), static_cast<int>(present.size())) << "each port listed once";
    ASSERT_EQ(combo->count(), list.Count()) << "the window shows the logic's list";
    for (int i = 0; i < list.Count(); ++i) EXPECT_EQ(combo->itemText(i).toStdString(), list.Text(i));
    EXPECT_EQ(combo->currentText().toStdString(), SimulatedPortFriendlyName(kComNumber));

    view.close();
    device.Stop();
    std::string expected;
    for (const auto& region : regions) expected.append(region.data.begin(), region.data.end());
    EXPECT_TRUE(ReadFile(dump) == expected) << "the device's flash holds every region";
    EXPECT_NE(device.Log().find("VERIFY ok regions=2"), std::string::npos) << device.Log();
    UnbindComNumber(kComNumber);
}

}  // namespace
}  // namespace tolvane

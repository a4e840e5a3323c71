// The newest release through the real window: Browse's menu dropped down and its "Newest
// release from the catalogue" clicked, Update clicked, the release for the simulated device's
// variant fetched from a catalogue folder made by the test and installed, and the result naming it.
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/newest_release.h"
#include "app/simulated_port_source.h"
#include "app/tolvane_dialog.h"
#include "controls/qt/text_progress_bar.h"
#include "update/device/image_format.h"
#include "discovery/linux/sysfs_port_list.h"
#include "serial/com_number.h"
#include "serial/serial_port.h"
#include "tests/catalogue/catalogue_fixture.h"
#include "tests/qt/qt_test_support.h"
#include "tools/package_signing.h"
#include "update/clock.h"
#include "update/signature/bounded_file.h"
#include "update/signature/trust_store.h"

namespace tolvane {
namespace {

using testing::MessageBoxAnswerer;
using testing::ReadFile;
using testing::ScriptedDialogView;
using testing::SimulatedDevice;
using testing::TempDir;

constexpr int kComNumber = 310;

// Clicks the item named `text` of the next menu that drops down, as a person would.
void ClickInNextMenu(const QString& text, bool& clicked) {
    auto* timer = new QTimer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer, text, &clicked] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (menu == nullptr || !menu->isVisible()) return;
        for (QAction* action : menu->actions()) {
            if (action->text() != text) continue;
            timer->stop();
            timer->deleteLater();
            clicked = true;
            QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
            return;
        }
    });
    timer->start();
}

TEST(NewestReleaseThroughTheWindow, BrowsesMenuTakesTheNewestReleaseForTheDevice) {
    TempDir dir;
    catalogue::test::CatalogueFolder folder;
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    std::string error;
    const auto key = ParsePrivateKeyFile(
        ReadSmallFile(TOLVANE_SIGNING_FIXTURES "/tolvane-development.key", KEY_FILE_LIMIT, error).value_or(""), error);
    ASSERT_TRUE(key.has_value()) << error;
    std::vector<std::string> warnings;
    auto signatures =
        MakeSignaturePolicy({}, {TOLVANE_SIGNING_FIXTURES "/tolvane-development.pub"}, false, error, warnings);
    ASSERT_TRUE(signatures.has_value()) << error;

    // 2.5.0 for this device's variant (1); 2.6.0 only for variant 2.
    auto release = [&](const std::string& version, std::vector<uint8_t> variants, uint8_t pattern) {
        const tools::Bytes image = tools::BuildImage({{0x08000000, tools::PatternBytes(8 * 1024, pattern), "app"}});
        std::string reason;
        const auto signature = tools::SignPackage(image, *key, version, 1797465600, reason);
        EXPECT_TRUE(signature.has_value()) << reason;
        catalogue::Release listed = folder.AddRelease(version, std::move(variants));
        listed.package = folder.Listed(listed.package.path, std::string(image.begin(), image.end()));
        listed.signature = folder.Listed(listed.signature.path, std::string(signature->begin(), signature->end()));
        return listed;
    };
    catalogue::CataloguePayload payload;
    payload.version = 3;
    payload.expires = now + 86400;
    payload.releases = {release("2.5.0", {1}, 5), release("2.6.0", {2}, 6)};
    folder.WriteCatalogue(payload, {2, 3});
    const std::string rootPath = (dir.Path() / "root.json").string();
    std::ofstream(rootPath, std::ios::binary)
        << folder.SignedRoot(folder.Root(1, {0, 1}, 2, {2, 3}, 2, now + 86400), {0, 1});

    const std::filesystem::path dump = dir.Path() / "flash.dump";
    SimulatedDevice device(dir.Path(), {"--dump", dump.string()});
    ASSERT_FALSE(device.Port().empty()) << device.Log();
    ASSERT_TRUE(BindComNumber(kComNumber, device.Port()));

    TempDir empty;
    SysfsPortList systemPorts(empty.Path().string());
    SimulatedPortSource ports(systemPorts, kComNumber);
    SerialPort port;
    SteadyClock clock;
    ScriptedDialogView view(port, ports, clock);
    view.Logic().SetSignaturePolicy(std::move(*signatures));
    NewestReleaseSettings settings;
    settings.request.location = folder.Path();
    settings.request.rootPath = rootPath;
    settings.request.stateFolder = (dir.Path() / "state").string();
    view.Logic().SetNewestReleaseSettings(settings);
    view.Start();
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, 10000));
    auto* update = qobject_cast<QPushButton*>(view.Control(IDC_UPDATE));
    auto* progress = qobject_cast<CTextProgressCtrl*>(view.Control(IDC_PROGRESS));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.Control(IDC_BROWSE)->isEnabled(); }, 10000));
    EXPECT_FALSE(update->isEnabled());

    bool clicked = false;
    ClickInNextMenu(QString::fromUtf8(BROWSE_NEWEST_ITEM), clicked);
    QTest::mouseClick(view.Control(IDC_BROWSE), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return clicked; }, 10000));
    EXPECT_TRUE(view.fileRequests.empty()) << "no file dialog for the newest release";
    EXPECT_EQ(progress->Text().toStdString(), "Newest release (catalogue " + folder.Path() + ")");
    ASSERT_TRUE(update->isEnabled());

    MessageBoxAnswerer answerer;
    QTest::mouseClick(update, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !answerer.Boxes().empty(); }, 120000)) << device.Log();
    ASSERT_EQ(answerer.Boxes().size(), 1u);
    const std::string text = answerer.Boxes()[0].text.toStdString();
    EXPECT_EQ(text.rfind("Upgrade Successful", 0), 0u) << text;
    EXPECT_NE(text.find("\n\nRelease 2.5.0 (stable, catalogue version 3)"), std::string::npos) << text;
    EXPECT_EQ(answerer.Boxes()[0].icon, QMessageBox::Information);
    EXPECT_EQ(update->text(), "Update");
    EXPECT_TRUE(view.Control(IDC_BROWSE)->isEnabled());
    EXPECT_EQ(progress->Text().toStdString(), "Newest release (catalogue " + folder.Path() + ")");

    view.close();
    device.Stop();
    const tools::Bytes expected = tools::PatternBytes(8 * 1024, 5);
    EXPECT_TRUE(ReadFile(dump) == std::string(expected.begin(), expected.end())) << "2.5.0 is in the device's flash";
    EXPECT_NE(device.Log().find("VERIFY ok"), std::string::npos) << device.Log();
    UnbindComNumber(kComNumber);
}

}  // namespace
}  // namespace tolvane

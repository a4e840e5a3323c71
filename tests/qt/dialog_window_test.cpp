// The dialog's window: its layout from the template, its keys, its icon and caption, and what
// it shows of the file dialog, message boxes and other windows.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <vector>

#include "app/qt/qt_dialog_view.h"
#include "controls/qt/text_progress_bar.h"
#include "discovery/linux/sysfs_port_list.h"
#include "serial/serial_port.h"
#include "tests/qt/qt_test_support.h"
#include "update/clock.h"

namespace tolvane {
namespace {

using testing::FakeSysfs;
using testing::MessageBoxAnswerer;
using testing::ScriptedDialogView;
using testing::TempDir;

// A started dialog over an empty sysfs tree: no ports, so only "<None>" is listed.
struct Dialog {
    Dialog() : sysfs(dir.Path()), ports(sysfs.Root()), view(port, ports, clock) { view.Start(); }

    TempDir dir;
    FakeSysfs sysfs;
    SysfsPortList ports;
    SerialPort port;
    SteadyClock clock;
    ScriptedDialogView view;
};

// Dialog units to pixels, computed here from the font the window actually uses.
struct Expected {
    int avgCharWidth;
    int charHeight;
    // A horizontal unit is a quarter of the average character width, a vertical one an eighth of
    // the character height. With a width of 9, 43 units are 96.75 and round to 97; with a height
    // of 18, 22 units are 49.5 and round up to 50.
    int X(int du) const { return static_cast<int>(std::lround(du * avgCharWidth / 4.0)); }
    int Y(int du) const { return static_cast<int>(std::lround(du * charHeight / 8.0)); }
};

Expected ExpectedUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    const int sample =
        metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return {static_cast<int>(std::lround(sample / 52.0)), metrics.height()};
}

// Key events and focus need an active window. A failed ASSERT leaves only this helper, so the
// calling test goes on, already marked as failed.
void ShowActive(QWidget& window) {
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, 10000));
}

TEST(DialogWindow, UsesArialOrLiberationSansBoldTwelvePoint) {
    Dialog dialog;
    // QFontInfo describes the font that the system actually matched, while font() only tells what
    // was asked for. The family and weight are therefore read from the former.
    const QFontInfo info(dialog.view.font());
    EXPECT_TRUE(info.family() == "Arial" || info.family() == "Liberation Sans") << info.family().toStdString();
    EXPECT_TRUE(info.bold());
    EXPECT_EQ(dialog.view.font().pointSize(), 12);
    const Expected units = ExpectedUnits(dialog.view.font());
    EXPECT_EQ(dialog.view.BaseUnits().avgCharWidth, units.avgCharWidth);
    EXPECT_EQ(dialog.view.BaseUnits().charHeight, units.charHeight);
    // Every control shows the dialog's font.
    for (int id : {IDC_PORT, IDC_BROWSE, IDC_PROGRESS, IDC_UPDATE, IDC_FILTER, IDC_PORT_LABEL, IDC_FIRMWARE_LABEL}) {
        EXPECT_EQ(dialog.view.Control(id)->font(), dialog.view.font()) << id;
    }
}

TEST(DialogWindow, LaysOutTheTemplateInDialogUnits) {
    Dialog dialog;
    const Expected u = ExpectedUnits(dialog.view.font());
    struct Control {
        int id;
        const char* kind;
        const char* text;
        int x, y, w, h;
    };
    const std::vector<Control> controls = {
        {IDC_PORT, "QComboBox", "<None>", 43, 7, 181, 12},
        {IDC_BROWSE, "QPushButton", "Browse", 228, 22, 42, 14},
        {IDC_PROGRESS, "tolvane::CTextProgressCtrl", "No Firmware Seleted", 43, 22, 181, 14},
        {IDC_UPDATE, "QPushButton", "Update", 117, 40, 42, 14},
        {IDC_FILTER, "QCheckBox", "Filter", 231, 8, 26, 10},
        {IDC_PORT_LABEL, "QLabel", "Port", 9, 9, 14, 8},
        {IDC_FIRMWARE_LABEL, "QLabel", "Firmware", 9, 25, 31, 8},
    };
    std::vector<QWidget*> children;
    for (QObject* child : dialog.view.children()) {
        if (auto* widget = qobject_cast<QWidget*>(child); widget != nullptr && !widget->isWindow())
            children.push_back(widget);
    }
    ASSERT_EQ(children.size(), controls.size()) << "the window holds the template's controls and nothing else";
    for (size_t i = 0; i < controls.size(); ++i) {
        const Control& c = controls[i];
        SCOPED_TRACE(c.id);
        QWidget* widget = dialog.view.Control(c.id);
        ASSERT_NE(widget, nullptr);
        EXPECT_EQ(children[i], widget) << "created in template order";
        EXPECT_STREQ(widget->metaObject()->className(), c.kind);
        EXPECT_EQ(widget->geometry(), QRect(u.X(c.x), u.Y(c.y), u.X(c.w), u.Y(c.h)));
        EXPECT_EQ(dialog.view.GetControlText(c.id), c.text);
        EXPECT_TRUE(widget->isVisibleTo(&dialog.view));
    }
    auto* combo = qobject_cast<QComboBox*>(dialog.view.Control(IDC_PORT));
    EXPECT_FALSE(combo->isEditable());
    // The dropped list keeps to the template's 54 units: rows of one character height below
    // the closed box.
    EXPECT_EQ(combo->maxVisibleItems(), (u.Y(54) - u.Y(12)) / u.charHeight);
    auto* progress = qobject_cast<CTextProgressCtrl*>(dialog.view.Control(IDC_PROGRESS));
    EXPECT_EQ(progress->Low(), 0);
    EXPECT_EQ(progress->High(), 100);
    EXPECT_EQ(progress->Pos(), 0);
    EXPECT_EQ(progress->Text(), "No Firmware Seleted");
}

TEST(DialogWindow, HasAFixedSizeAMinimizeButtonAndNoMaximizeButton) {
    Dialog dialog;
    const Expected u = ExpectedUnits(dialog.view.font());
    // Equal minimum and maximum sizes are what keep the user from resizing the window.
    const QSize client(u.X(279), u.Y(58));
    EXPECT_EQ(dialog.view.size(), client);
    EXPECT_EQ(dialog.view.minimumSize(), client);
    EXPECT_EQ(dialog.view.maximumSize(), client);
    ShowActive(dialog.view);
    // Checked again because showing a window can change its size.
    EXPECT_EQ(dialog.view.size(), client);
    const Qt::WindowFlags flags = dialog.view.windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::WindowTitleHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(flags.testFlag(Qt::CustomizeWindowHint)) << "without it the platform adds its own buttons";
    EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowContextHelpButtonHint));
    EXPECT_FALSE(dialog.view.isSizeGripEnabled());
}

TEST(DialogWindow, TabVisitsPortBrowseUpdateFilterAndNoPushButtonIsDefault) {
    Dialog dialog;
    const std::vector<int> order = {IDC_PORT, IDC_BROWSE, IDC_UPDATE, IDC_FILTER};
    std::vector<int> visited;
    QWidget* widget = dialog.view.Control(IDC_PORT);
    // The focus chain is a ring, so the walk ends when it is back at the port list. The limit of
    // 20 stops it if it collects stops without coming back. A widget without the controlId
    // property would show up as 0 and break the comparison.
    do {
        if (widget->focusPolicy() & Qt::TabFocus) visited.push_back(widget->property("controlId").toInt());
        widget = widget->nextInFocusChain();
    } while (widget != dialog.view.Control(IDC_PORT) && visited.size() < 20);
    EXPECT_EQ(visited, order);
    for (int id : {IDC_PROGRESS, IDC_PORT_LABEL, IDC_FIRMWARE_LABEL}) {
        EXPECT_EQ(dialog.view.Control(id)->focusPolicy(), Qt::NoFocus) << id;
    }
    for (int id : {IDC_BROWSE, IDC_UPDATE}) {
        auto* button = qobject_cast<QPushButton*>(dialog.view.Control(id));
        EXPECT_FALSE(button->isDefault()) << id;
        // Push buttons in a QDialog are autoDefault unless told otherwise, and Enter pressed on
        // another control could then click one of them instead of accepting the dialog.
        EXPECT_FALSE(button->autoDefault()) << id;
    }
    // With every control enabled, Tab walks the same way on screen.
    ShowActive(dialog.view);
    // Tab skips disabled controls, and Browse and Update start out disabled.
    for (int id : order) dialog.view.Control(id)->setEnabled(true);
    dialog.view.Control(IDC_PORT)->setFocus();
    // Runs one step past the last control: at i = 4 the expected entry is order[0], so Tab must
    // wrap round to the port list.
    for (size_t i = 1; i <= order.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        ASSERT_NE(QApplication::focusWidget(), nullptr);
        EXPECT_EQ(QApplication::focusWidget()->property("controlId").toInt(), order[i % order.size()]);
    }
}

TEST(DialogWindow, StartsWithItsCaptionIconAndNoPortChosen) {
    Dialog dialog;
    const std::string program = QCoreApplication::applicationFilePath().toStdString();
    EXPECT_EQ(dialog.view.windowTitle().toStdString(), CaptionFromModulePath(program));
    // The line above only compares the caption with the helper's result; this one pins the text
    // for the test program's own name.
    EXPECT_EQ(dialog.view.windowTitle(), QStringLiteral("tolvane_qt_tests"));
    const QIcon icon = dialog.view.windowIcon();
    for (int size : {16, 32, 48, 256}) {
        SCOPED_TRACE(size);
        // QIcon::pixmap may return a smaller image than requested but does not enlarge one, so the
        // size check shows that the icon really provides each size.
        const QImage image = icon.pixmap(size, size).toImage();
        ASSERT_EQ(image.size(), QSize(size, size));
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << "transparent corner";
        // The probe scales with the icon: at size 16 it is pixel (8, 12), at 256 it is (128, 192).
        EXPECT_EQ(qAlpha(image.pixel(size / 2, size * 3 / 4)), 255) << "the chip";
    }
    auto* combo = qobject_cast<QComboBox*>(dialog.view.Control(IDC_PORT));
    EXPECT_EQ(combo->count(), 1);
    EXPECT_EQ(combo->currentIndex(), 0);
    EXPECT_TRUE(combo->isEnabled());
    // Browse and Update are disabled at the start, which is why the tests that use Browse first
    // enable it by hand.
    EXPECT_FALSE(dialog.view.Control(IDC_BROWSE)->isEnabled());
    EXPECT_FALSE(dialog.view.Control(IDC_UPDATE)->isEnabled());
    EXPECT_TRUE(qobject_cast<QCheckBox*>(dialog.view.Control(IDC_FILTER))->isChecked());
    EXPECT_EQ(dialog.view.GetCheck(IDC_FILTER), CHECK_STATE_CHECKED);
    EXPECT_TRUE(dialog.view.Logic().WorkerRunning());
}

TEST(DialogWindow, EscCloseAndEnterEndTheDialogAndStopTheWorker) {
    struct Case {
        const char* name;
        // 0 stands for no control: the case then closes the window instead of sending a key.
        int focus;  // the control with the focus
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        int result;
    };
    // Return is the main key and Enter the one on the keypad, which Qt reports as separate key
    // codes, so both are tried. Closing the window must give the same result as Esc.
    const std::vector<Case> cases = {
        {"Esc on the port list", IDC_PORT, Qt::Key_Escape, Qt::NoModifier, QDialog::Rejected},
        {"Return on the port list", IDC_PORT, Qt::Key_Return, Qt::NoModifier, QDialog::Accepted},
        {"Enter on Filter", IDC_FILTER, Qt::Key_Enter, Qt::KeypadModifier, QDialog::Accepted},
        {"Return on Filter", IDC_FILTER, Qt::Key_Return, Qt::NoModifier, QDialog::Accepted},
        {"the close button", 0, Qt::Key_unknown, Qt::NoModifier, QDialog::Rejected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a new dialog, since the one before it has ended and stopped its worker.
        Dialog dialog;
        ShowActive(dialog.view);
        // -1 is neither Rejected (0) nor Accepted (1), so a finished signal that never comes is
        // noticed.
        int finished = -1;
        QObject::connect(&dialog.view, &QDialog::finished, [&](int result) { finished = result; });
        if (c.focus != 0) {
            dialog.view.Control(c.focus)->setFocus();
            QTest::keyClick(dialog.view.Control(c.focus), c.key, c.modifiers);
        } else {
            dialog.view.close();
        }
        EXPECT_EQ(finished, c.result);
        EXPECT_TRUE(dialog.view.Ended());
        EXPECT_FALSE(dialog.view.isVisible());
        EXPECT_FALSE(dialog.view.Logic().WorkerRunning()) << "OnDestroy ran and joined the worker";
        EXPECT_EQ(dialog.view.Logic().Shared().m_workerExited.load(), 1);
    }
}

TEST(DialogWindow, EnterOnAFocusedButtonClicksItAndKeepsTheDialog) {
    Dialog dialog;
    ShowActive(dialog.view);
    dialog.view.Control(IDC_BROWSE)->setEnabled(true);
    dialog.view.Control(IDC_BROWSE)->setFocus();
    // The counterpart to the Enter cases above: with a button focused, Return belongs to the
    // button. The click arrives at the scripted view as one recorded file request.
    QTest::keyClick(dialog.view.Control(IDC_BROWSE), Qt::Key_Return);
    EXPECT_EQ(dialog.view.fileRequests.size(), 1u);
    EXPECT_FALSE(dialog.view.Ended());
    EXPECT_TRUE(dialog.view.isVisible());
}

TEST(DialogWindow, NoMessageBoxOnceTheDialogHasEnded) {
    Dialog dialog;
    ShowActive(dialog.view);
    dialog.view.close();
    // Set up before the call, so that a box that did appear would be recorded and answered.
    MessageBoxAnswerer answerer;
    dialog.view.ShowMessageBox("Upgrade Successful", "Info", MessageIcon::Information);
    EXPECT_TRUE(answerer.Boxes().empty());
}

TEST(DialogWindow, NameFiltersBecomeQtFilters) {
    struct Case {
        const char* windows;
        const char* qt;
    };
    // The input alternates labels and patterns, separated by '|'. A pattern list already in the
    // label is replaced, semicolons become spaces, and the filters are joined with ";;". Empty
    // patterns are dropped, as in "Both", and a label without patterns gives no filter.
    const std::vector<Case> cases = {
        {"Firmware (*.bin;*.BIN)|*.bin;*.BIN", "Firmware (*.bin *.BIN)"},
        {"Firmware|*.bin", "Firmware (*.bin)"},
        {"Images (*.hex)|*.hex|All files (*.*)|*.*", "Images (*.hex);;All files (*.*)"},
        {"Both|*.a;;*.b;", "Both (*.a *.b)"},
        {"|*.bin", "(*.bin)"},
        {"Nothing|", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.windows);
        EXPECT_EQ(QtNameFilters(c.windows), c.qt);
    }
}

TEST(DialogWindow, BrowseShowsAnOpenDialogForExistingFirmwareFiles) {
    TempDir dir;
    FakeSysfs sysfs(dir.Path());
    SysfsPortList ports(sysfs.Root());
    SerialPort port;
    SteadyClock clock;
    QtDialogView view(port, ports, clock);  // the real ChooseFile
    view.Start();
    ShowActive(view);
    const std::string firmware = (dir.Path() / "firmware.bin").string();
    std::ofstream(firmware) << "image";

    struct Seen {
        QString title;
        QStringList filters;
        QFileDialog::FileMode mode = QFileDialog::AnyFile;
        QFileDialog::AcceptMode accept = QFileDialog::AcceptSave;
        bool parented = false;
    } seen;
    bool answered = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            auto* files = qobject_cast<QFileDialog*>(window);
            if (files == nullptr || !files->isVisible()) continue;
            if (!answered) {
                seen = {files->windowTitle(), files->nameFilters(), files->fileMode(), files->acceptMode(),
                        files->parentWidget() == &view};
                answered = true;
            }
            // selectFile leaves the name field alone while it has the focus, which it has once
            // the dialog's window is active; accept would then take the folder and stay open.
            if (QWidget* focused = files->focusWidget()) focused->clearFocus();
            files->selectFile(QString::fromStdString(firmware));
            static_cast<QDialog*>(files)->accept();  // QFileDialog::accept, through the public base
        }
    });
    poll.start(20);
    view.Control(IDC_BROWSE)->setEnabled(true);
    QTest::mouseClick(view.Control(IDC_BROWSE), Qt::LeftButton);
    ASSERT_TRUE(answered);
    EXPECT_EQ(seen.title, "Select firmware BIN file");
    EXPECT_EQ(seen.filters, QStringList{"Firmware (*.bin *.BIN)"});
    EXPECT_EQ(seen.mode, QFileDialog::ExistingFile);
    EXPECT_EQ(seen.accept, QFileDialog::AcceptOpen);
    EXPECT_TRUE(seen.parented);
    EXPECT_EQ(view.GetControlText(IDC_PROGRESS), firmware);
    EXPECT_EQ(qobject_cast<CTextProgressCtrl*>(view.Control(IDC_PROGRESS))->Text().toStdString(), firmware);
    EXPECT_TRUE(view.Control(IDC_UPDATE)->isEnabled());
}

TEST(DialogWindow, MessageBoxesAreModalToTheDialogWithOneOkButton) {
    Dialog dialog;
    ShowActive(dialog.view);
    // Must exist before the first box is shown: the boxes are modal, and each call returns only
    // when its box has been answered.
    MessageBoxAnswerer answerer;
    dialog.view.ShowMessageBox("Upgrade Successful", "Info", MessageIcon::Information);
    dialog.view.ShowMessageBox("Communication Timeout", "Error", MessageIcon::Error);
    // ASSERT, because the checks below index both entries.
    ASSERT_EQ(answerer.Boxes().size(), 2u);
    EXPECT_EQ(answerer.Boxes()[0].text, "Upgrade Successful");
    EXPECT_EQ(answerer.Boxes()[0].caption, "Info");
    EXPECT_EQ(answerer.Boxes()[0].icon, QMessageBox::Information);
    EXPECT_EQ(answerer.Boxes()[1].text, "Communication Timeout");
    EXPECT_EQ(answerer.Boxes()[1].caption, "Error");
    EXPECT_EQ(answerer.Boxes()[1].icon, QMessageBox::Critical);
    for (const auto& box : answerer.Boxes()) {
        EXPECT_TRUE(box.modal);
        // The parent is identified by its title, which must be that of the dialog.
        EXPECT_EQ(box.parentTitle, dialog.view.windowTitle());
    }
}

TEST(DialogWindow, EndWindowTitledEndsOnlyAWindowWithExactlyThatTitle) {
    Dialog dialog;
    ShowActive(dialog.view);
    // Three windows separate the cases: a dialog with the exact title, a window whose title only
    // begins with it, and a plain widget that is not a dialog.
    QDialog warning;
    warning.setWindowTitle("Warining");
    warning.show();
    QWidget other;
    other.setWindowTitle("Warining (2)");
    other.show();
    QWidget plain;
    plain.setWindowTitle("Plain");
    plain.show();

    EXPECT_FALSE(dialog.view.EndWindowTitled("warining", DIALOG_RESULT_NO)) << "case matters";
    EXPECT_FALSE(dialog.view.EndWindowTitled("Warin", DIALOG_RESULT_NO)) << "the whole title";
    EXPECT_TRUE(warning.isVisible());
    EXPECT_TRUE(dialog.view.EndWindowTitled("Warining", DIALOG_RESULT_NO));
    EXPECT_FALSE(warning.isVisible());
    // The code passed in has become the dialog's result, so the dialog was ended with an answer
    // and not just hidden.
    EXPECT_EQ(warning.result(), DIALOG_RESULT_NO);
    EXPECT_TRUE(other.isVisible());
    EXPECT_FALSE(dialog.view.EndWindowTitled("Warining", DIALOG_RESULT_NO)) << "no longer open";
    // A plain widget has no result to set; being closed is all that can be seen of it.
    EXPECT_TRUE(dialog.view.EndWindowTitled("Plain", DIALOG_RESULT_NO));
    EXPECT_FALSE(plain.isVisible());
    // Ending other windows must leave the view itself open.
    EXPECT_TRUE(dialog.view.isVisible());
    EXPECT_FALSE(dialog.view.Ended());
}

}  // namespace
}  // namespace tolvane

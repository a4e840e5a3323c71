// The "Firmware Update" dialog's window on Qt 6 Widgets. It lays the controls out from the
// dialog template below, turns the user's actions into the dialog logic's commands
// (app/tolvane_dialog.h) and carries out what the logic asks of a window (app/dialog_view.h).
//
// Layout. The controls come from the dialog's template (app/dialog_layout.h), in dialog units,
// converted with the dialog font's metrics as Windows converts them: avgCharWidth = the width of
// "A..Za..z" / 52, rounded; charHeight = the font's height; x px = du * avgCharWidth / 4,
// y px = du * charHeight / 8, each coordinate and each size converted on its own and rounded to
// the nearest pixel (halves away from zero). The dialog font is Arial bold 12 pt, or Liberation
// Sans bold 12 pt (the same metrics) where Arial is not installed. The combo box's template
// height is with its list dropped; closed it is one row (PORT_COMBO_CLOSED_HEIGHT_DU). The
// window has a fixed size, a title, a minimize and a close button, no maximize button, and
// stays on top of other windows.
//
// Accessibility. Every control has the accessible name the template gives it (the labels name
// the port list and the progress bar as their buddies); the progress bar reports itself as a
// progress bar with its value, named by its text (controls/qt/text_progress_bar.h).
//
// Keys. Esc and the close button end the dialog. Enter clicks the focused push button, and
// ends the dialog when no push button has the focus; no push button is ever the "default" one.
// While an update runs, those three ask first (CTolvaneDlg::OnCloseRequested); done() itself
// always ends the dialog.
//
// Threads. The worker thread only ever posts a call to PumpWorkerEvents into this window's
// event queue. When the dialog ends (done: Esc, Enter, the close button, EndWindowTitled) the
// logic's OnDestroy runs once, waiting for the worker to exit; no queued call reaches the logic
// afterwards, and no message box is shown any more.
#pragma once

#include <QDialog>
#include <QFont>
#include <QRect>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/dialog_layout.h"
#include "app/dialog_view.h"
#include "app/tolvane_dialog.h"

class QCheckBox;
class QComboBox;
class QKeyEvent;
class QPushButton;
class QSocketNotifier;
class QTimer;

namespace tolvane {

class CTextProgressCtrl;
class UdevPortMonitor;

inline constexpr int PORT_COMBO_CLOSED_HEIGHT_DU = 12;

// The dialog font's base units: the average character width and the character height, pixels.
struct DialogBaseUnits {
    int avgCharWidth = 0;
    int charHeight = 0;
};

// Arial bold 12 pt where Arial is installed, else Liberation Sans bold 12 pt.
QFont DialogFont();
DialogBaseUnits BaseUnitsOf(const QFont& font);
// A rectangle in dialog units, in pixels.
QRect DialogUnitsToPixels(const DialogBaseUnits& units, int x, int y, int width, int height);

// A Windows-style file filter ("Label|pattern;pattern|Label|pattern") as Qt name filters
// ("Label (pattern pattern);;Label (pattern)"); a parenthesised list at the end of a label is
// replaced by the patterns. "Firmware (*.bin;*.BIN)|*.bin;*.BIN" -> "Firmware (*.bin *.BIN)".
std::string QtNameFilters(const std::string& filter);

class QtDialogView : public QDialog, public DialogView {
    Q_OBJECT

public:
    QtDialogView(SerialChannel& port, PortSource& ports, Clock& workerClock, QWidget* parent = nullptr);
    ~QtDialogView() override;
    QtDialogView(const QtDialogView&) = delete;
    QtDialogView& operator=(const QtDialogView&) = delete;

    // The dialog's start-up (OnInitDialog): call once, before showing the window.
    void Start();
    // Hands the monitor's port arrivals and removals to the dialog while it is open. The
    // monitor must outlive the window.
    void WatchPorts(UdevPortMonitor& monitor);
    // The same for any source of notices: whenever `fd` is readable, `receive` is called until
    // it returns nothing. The notices are gathered for PORT_NOTICE_GATHER_MS from the first
    // and then go to the dialog's OnDeviceChanges as one batch.
    void WatchPortEvents(int fd, std::function<std::optional<DeviceChangeNotice>()> receive);
    // True while gathered notices wait for their rebuild.
    bool PortNoticesPending() const { return !m_pendingNotices.Empty(); }

    // The control with that id (IDC_...), or nullptr.
    QWidget* Control(int id) const;
    const DialogBaseUnits& BaseUnits() const { return m_units; }
    CTolvaneDlg& Logic() { return *m_dlg; }
    // True once the dialog has ended and the worker has exited.
    bool Ended() const { return m_ended; }

    // DialogView
    void SetIcons() override;
    void SetCaption(const std::string& caption) override;
    void EnableControl(int id, bool enabled) override;
    void SetCheck(int id, int state) override;
    int GetCheck(int id) override;
    void SetControlText(int id, const std::string& text) override;
    std::string GetControlText(int id) override;
    void SetProgressRange(int low, int high) override;
    void SetProgressPos(int position) override;
    void InvalidateControl(int id) override;
    void PortListChanged() override;
    std::optional<std::string> ChooseFile(const std::string& title, const std::string& filter,
                                          const std::string& defaultExtension) override;
    // Browse's menu drops down under the control, as a button's menu does.
    std::optional<int> ChooseMenuItem(int id, const std::vector<std::string>& items) override;
    void ShowMessageBox(const std::string& text, const std::string& caption, MessageIcon icon) override;
    bool AskYesNo(const std::string& text, const std::string& caption) override;
    bool EndWindowTitled(const std::string& title, int result) override;
    void PostPortSelectionNotice() override;
    void WakeForWorkerEvents() override;
    std::string ModuleFileName() override;

    // Ends the dialog: the logic's OnDestroy first, then the window closes.
    void done(int result) override;
    // Enter (accept), Esc and the close button (reject): end the dialog unless the user,
    // asked during an update, keeps it.
    void accept() override;
    void reject() override;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void CreateControls();
    void EndLogic();
    void RebuildForGatheredNotices();

    DialogBaseUnits m_units;
    QComboBox* m_port = nullptr;
    QPushButton* m_browse = nullptr;
    CTextProgressCtrl* m_progress = nullptr;
    QPushButton* m_update = nullptr;
    QCheckBox* m_filter = nullptr;
    std::map<int, QWidget*> m_controls;
    std::string m_progressText;  // the bytes the logic set, returned as they are
    QSocketNotifier* m_portNotifier = nullptr;
    QTimer* m_noticeTimer = nullptr;
    PendingPortNotices m_pendingNotices;
    std::unique_ptr<CTolvaneDlg> m_dlg;
    bool m_ended = false;
};

}  // namespace tolvane

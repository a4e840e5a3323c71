// What the "Firmware Update" dialog's logic needs of a window toolkit. The Qt window on Linux
// and the Win32 dialog on Windows implement it; every rule of the dialog lives in
// CTolvaneDlg, written once.
#pragma once

#include <optional>
#include <string>

namespace tolvane {

enum DialogControl : int {
    IDC_PORT = 1000,
    IDC_BROWSE = 1002,
    IDC_PROGRESS = 1004,
    IDC_UPDATE = 1005,
    IDC_FILTER = 1006,
    IDC_PORT_LABEL = 1007,
    IDC_FIRMWARE_LABEL = 1008,
};

// The check box's states and the result a window ended as "Warining" gets: the Win32 values
// (BST_UNCHECKED, BST_CHECKED, IDNO) under names of our own; app/win32 asserts they match.
inline constexpr int CHECK_STATE_UNCHECKED = 0;
inline constexpr int CHECK_STATE_CHECKED = 1;
inline constexpr int DIALOG_RESULT_NO = 7;

enum class MessageIcon { Information, Error };

class DialogView {
public:
    virtual ~DialogView() = default;

    virtual void SetIcons() = 0;
    virtual void SetCaption(const std::string& caption) = 0;
    virtual void EnableControl(int id, bool enabled) = 0;
    virtual void SetCheck(int id, int state) = 0;
    virtual int GetCheck(int id) = 0;
    // The Update/Stop button's text, and the progress bar's text (the firmware path).
    virtual void SetControlText(int id, const std::string& text) = 0;
    virtual std::string GetControlText(int id) = 0;
    virtual void SetProgressRange(int low, int high) = 0;
    virtual void SetProgressPos(int position) = 0;
    // Repaints a control whole.
    virtual void InvalidateControl(int id) = 0;
    // The port list's entries or selection changed; the widget shows them anew.
    virtual void PortListChanged() = 0;
    // The open-file dialog: one existing file; nothing when the user cancels.
    virtual std::optional<std::string> ChooseFile(const std::string& title, const std::string& filter,
                                                  const std::string& defaultExtension) = 0;
    // A modal message box with one OK button.
    virtual void ShowMessageBox(const std::string& text, const std::string& caption, MessageIcon icon) = 0;
    // A modal warning with Yes and No, No the default (a second Enter or Esc keeps what is);
    // true for Yes. Ending the box by EndWindowTitled with DIALOG_RESULT_NO answers No.
    virtual bool AskYesNo(const std::string& text, const std::string& caption) = 0;
    // Ends a top-level window with exactly this title as a dialog with `result`, if one exists.
    virtual bool EndWindowTitled(const std::string& title, int result) = 0;
    // Queues the port list's selection notice to the dialog; the toolkit later calls
    // CTolvaneDlg::OnCbnSelchangePort on the user-interface thread.
    virtual void PostPortSelectionNotice() = 0;
    // Called on the worker's thread when it has queued progress or a result; the toolkit
    // later calls CTolvaneDlg::PumpWorkerEvents on the user-interface thread.
    virtual void WakeForWorkerEvents() = 0;
    // The executable's full path.
    virtual std::string ModuleFileName() = 0;
};

}  // namespace tolvane

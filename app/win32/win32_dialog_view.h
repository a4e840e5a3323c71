// The "Firmware Update" dialog on Win32: the dialog template IDD_MAIN (102) of tolvane.rc run
// modally, with its controls bound to the dialog's logic (app/tolvane_dialog.h, CTolvaneDlg)
// and what the logic asks of a window carried out with the Win32 calls (app/dialog_view.h).
//
// A thin layer of the program's own, not a framework: the dialog procedure binds the window
// at WM_INITDIALOG and subclasses it, so that every message first reaches WindowProc, whose
// switch is the dialog's message map; anything it does not take goes to the dialog manager's
// own procedure (Default), as an unmapped message would. Controls 1000 and 1004 are bound to
// the port list (PortComboBox) and the self-painting progress bar (CTextProgressCtrl).
//
// Message map:
//   WM_PAINT                 OnPaint: the icon when minimized, else Default
//   WM_QUERYDRAGICON         the icon
//   WM_COMMAND BN_CLICKED    1002 OnBnClickedBrowse, 1005 OnBnClickedUpdate,
//                            1006 OnBnClickedFilter; IDOK / IDCANCEL (Enter, Esc, the
//                            close box) end the dialog when OnCloseRequested allows
//   WM_COMMAND CBN_SELCHANGE 1000: a choice in the box that differs from the list's selection
//                            is the user's (OnUserSelectsPort), else the list's own posted
//                            notice (OnCbnSelchangePort)
//   WM_UPDATE_DONE (0x401)   OnUpdateDone(wParam, lParam)
//   WM_DEVICECHANGE          Default first, then the notice read from the DEV_BROADCAST record
//                            is gathered; the first of a batch sets the port-notice timer
//   WM_TIMER                 PORT_NOTICE_TIMER_ID, PORT_NOTICE_GATHER_MS after the first
//                            notice: OnDeviceChanges with every notice gathered, one rebuild
//   WM_DESTROY               OnDestroy (the worker handshake), then Default
//   WM_WORKER_EVENTS         the worker queued progress or a result: PumpWorkerEvents
//
// Threads. The worker thread touches no window: it queues its events and posts
// WM_WORKER_EVENTS, and reads the selection and firmware path the logic published. So
// OnDestroy's wait never stands in the way of the worker's pass.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "app/dialog_view.h"
#include "app/tolvane_dialog.h"
#include "app/win32/port_combo_box.h"
#include "controls/win32/text_progress_ctrl.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace tolvane {

// The private message by which the worker's wake-up reaches the dialog's thread.
inline constexpr UINT WM_WORKER_EVENTS = WM_APP + 1;
// The dialog's timer that ends the gathering of port notices.
inline constexpr UINT_PTR PORT_NOTICE_TIMER_ID = 0x706E;  // "pn"

// A Windows file filter ("Label|patterns|Label|patterns") as OPENFILENAME wants it: each part
// ended by a NUL, the whole by one more.
std::string OpenFileFilter(const std::string& filter);
// The default extension as OPENFILENAME wants it: "*.bin" -> "bin".
std::string OpenFileDefaultExtension(const std::string& defaultExtension);

class Win32DialogView final : public DialogView {
public:
    Win32DialogView(HINSTANCE instance, SerialChannel& port, PortSource& ports, Clock& workerClock);
    ~Win32DialogView() override;
    Win32DialogView(const Win32DialogView&) = delete;
    Win32DialogView& operator=(const Win32DialogView&) = delete;

    // Runs the dialog modally (DialogBoxParamA on IDD_MAIN, no owner) until it ends; the
    // result of the dialog, or -1 when it could not be created.
    INT_PTR DoModal();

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
    void ShowMessageBox(const std::string& text, const std::string& caption, MessageIcon icon) override;
    bool AskYesNo(const std::string& text, const std::string& caption) override;
    bool EndWindowTitled(const std::string& title, int result) override;
    void PostPortSelectionNotice() override;
    void WakeForWorkerEvents() override;
    std::string ModuleFileName() override;

    // The dialog's logic, to set up before DoModal.
    CTolvaneDlg& Logic() { return *m_dlg; }

private:
    static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

    BOOL OnInitDialog(HWND hwnd);
    LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT Default(UINT message, WPARAM wParam, LPARAM lParam);
    void OnCommand(WPARAM wParam, LPARAM lParam);
    void OnPaint(UINT message, WPARAM wParam, LPARAM lParam);
    void OnPortSelectionChanged();
    void RebuildForGatheredNotices();
    void EndLogic();
    HWND Control(int id) const;

    HINSTANCE m_instance;
    HICON m_hIcon = nullptr;
    std::atomic<HWND> m_hwnd{nullptr};
    WNDPROC m_dialogManagerProc = nullptr;
    PortComboBox m_portCombo;
    CTextProgressCtrl m_progress;
    std::unique_ptr<CTolvaneDlg> m_dlg;
    PendingPortNotices m_pendingNotices;
    bool m_ended = false;
};

}  // namespace tolvane

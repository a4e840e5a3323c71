#include "app/win32/win32_dialog_view.h"

#include <commctrl.h>
#include <commdlg.h>

#include <vector>

#include "app/win32/device_broadcast.h"
#include "app/win32/resource.h"

static_assert(tolvane::CHECK_STATE_UNCHECKED == BST_UNCHECKED);
static_assert(tolvane::CHECK_STATE_CHECKED == BST_CHECKED);
static_assert(tolvane::DIALOG_RESULT_NO == IDNO);

namespace tolvane {

// The resource script's ids are the dialog's own.
static_assert(TOLVANE_IDC_PORT == IDC_PORT);
static_assert(TOLVANE_IDC_BROWSE == IDC_BROWSE);
static_assert(TOLVANE_IDC_PROGRESS == IDC_PROGRESS);
static_assert(TOLVANE_IDC_UPDATE == IDC_UPDATE);
static_assert(TOLVANE_IDC_FILTER == IDC_FILTER);
static_assert(TOLVANE_IDC_PORT_LABEL == IDC_PORT_LABEL);
static_assert(TOLVANE_IDC_FIRMWARE_LABEL == IDC_FIRMWARE_LABEL);
static_assert(WM_UPDATE_DONE == WM_USER + 1);

namespace {

constexpr DWORD kModulePathSize = 260;
constexpr DWORD kChosenPathSize = 4096;

std::string WindowText(HWND hwnd) {
    if (hwnd == nullptr) return {};
    const int length = GetWindowTextLengthA(hwnd);
    if (length <= 0) return {};
    std::vector<char> buffer(static_cast<size_t>(length) + 1, '\0');
    const int copied = GetWindowTextA(hwnd, buffer.data(), length + 1);
    return std::string(buffer.data(), static_cast<size_t>(copied > 0 ? copied : 0));
}

}  // namespace

std::string OpenFileFilter(const std::string& filter) {
    std::string result = filter;
    while (!result.empty() && result.back() == '|') result.pop_back();
    for (char& c : result) {
        if (c == '|') c = '\0';
    }
    result.push_back('\0');  // c_str() adds the final NUL
    return result;
}

std::string OpenFileDefaultExtension(const std::string& defaultExtension) {
    const size_t dot = defaultExtension.rfind('.');
    return dot == std::string::npos ? defaultExtension : defaultExtension.substr(dot + 1);
}

Win32DialogView::Win32DialogView(HINSTANCE instance, SerialChannel& port, PortSource& ports, Clock& workerClock)
    : m_instance(instance),
      m_hIcon(LoadIconW(instance, MAKEINTRESOURCEW(IDR_MAINFRAME))),
      m_dlg(std::make_unique<CTolvaneDlg>(*this, port, ports, workerClock)) {}

Win32DialogView::~Win32DialogView() {
    EndLogic();
    m_dlg.reset();
}

INT_PTR Win32DialogView::DoModal() {
    return DialogBoxParamA(m_instance, MAKEINTRESOURCEA(IDD_MAIN), nullptr, &Win32DialogView::DialogProc,
                           reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK Win32DialogView::DialogProc(HWND hwnd, UINT message, WPARAM, LPARAM lParam) {
    if (message != WM_INITDIALOG) return FALSE;  // the dialog manager's default handling
    auto* self = reinterpret_cast<Win32DialogView*>(lParam);
    self->m_hwnd.store(hwnd);
    SetWindowLongPtrA(hwnd, DWLP_USER, reinterpret_cast<LONG_PTR>(self));
    self->m_dialogManagerProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrA(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&Win32DialogView::WindowProc)));
    return self->OnInitDialog(hwnd);
}

LRESULT CALLBACK Win32DialogView::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<Win32DialogView*>(GetWindowLongPtrA(hwnd, DWLP_USER));
    if (self == nullptr || self->m_dialogManagerProc == nullptr) return DefDlgProcA(hwnd, message, wParam, lParam);
    return self->OnMessage(message, wParam, lParam);
}

LRESULT Win32DialogView::Default(UINT message, WPARAM wParam, LPARAM lParam) {
    return CallWindowProcA(m_dialogManagerProc, m_hwnd.load(), message, wParam, lParam);
}

BOOL Win32DialogView::OnInitDialog(HWND hwnd) {
    m_hwnd.store(hwnd);
    // The bindings of the controls to their objects, before the logic's start-up uses them.
    m_portCombo.Attach(GetDlgItem(hwnd, IDC_PORT));
    // DS_SYSMODAL keeps the dialog above other windows; a dialog manager that ignores the style
    // (Wine's) is asked for the same directly, before the bar's tooltip is an owned window.
    if ((GetWindowLongPtrA(hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST) == 0) {
        SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    }
    m_progress.SubclassWindow(GetDlgItem(hwnd, IDC_PROGRESS));
    return m_dlg->OnInitDialog() ? TRUE : FALSE;
}

LRESULT Win32DialogView::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_PAINT: OnPaint(message, wParam, lParam); return 0;
    case WM_QUERYDRAGICON: return reinterpret_cast<LRESULT>(m_hIcon);
    case WM_COMMAND: OnCommand(wParam, lParam); return 0;
    case WM_UPDATE_DONE:
        if (m_ended) return 0;
        return static_cast<LRESULT>(m_dlg->OnUpdateDone(wParam, static_cast<int64_t>(lParam)));
    case WM_DEVICECHANGE: {
        const LRESULT result = Default(message, wParam, lParam);
        // The record lives only as long as the message: the notice read from it is kept.
        if (!m_ended && m_pendingNotices.Add(ReadDeviceChange(wParam, reinterpret_cast<const void*>(lParam)))) {
            SetTimer(m_hwnd.load(), PORT_NOTICE_TIMER_ID, PORT_NOTICE_GATHER_MS, nullptr);
        }
        return result;
    }
    case WM_TIMER:
        if (wParam != PORT_NOTICE_TIMER_ID) return Default(message, wParam, lParam);
        RebuildForGatheredNotices();
        return 0;
    case WM_DESTROY: EndLogic(); return Default(message, wParam, lParam);
    case WM_NCDESTROY: {
        const LRESULT result = Default(message, wParam, lParam);
        m_hwnd.store(nullptr);
        return result;
    }
    case WM_WORKER_EVENTS:
        if (!m_ended) m_dlg->PumpWorkerEvents();
        return 0;
    default: return Default(message, wParam, lParam);
    }
}

void Win32DialogView::RebuildForGatheredNotices() {
    KillTimer(m_hwnd.load(), PORT_NOTICE_TIMER_ID);
    // A hub's ports, a burst of plugging: one rebuild for all of it, not one a message while
    // the window and everything queued for it wait.
    const std::vector<DeviceChangeNotice> batch = m_pendingNotices.Take();
    if (!m_ended) m_dlg->OnDeviceChanges(batch);
}

void Win32DialogView::OnCommand(WPARAM wParam, LPARAM lParam) {
    const int id = LOWORD(wParam);
    const int code = HIWORD(wParam);
    if (id == IDOK || id == IDCANCEL) {
        // OnOK and OnCancel as a dialog has them: the close box, Esc and Enter end it, once
        // the user agrees when an update runs.
        if (!m_ended && !m_dlg->OnCloseRequested()) return;
        EndDialog(m_hwnd.load(), id);
        return;
    }
    if (m_ended) return;
    if (id == IDC_PORT && code == CBN_SELCHANGE) {
        OnPortSelectionChanged();
    } else if (id == IDC_BROWSE && code == BN_CLICKED) {
        m_dlg->OnBnClickedBrowse();
    } else if (id == IDC_UPDATE && code == BN_CLICKED) {
        m_dlg->OnBnClickedUpdate();
    } else if (id == IDC_FILTER && code == BN_CLICKED) {
        m_dlg->OnBnClickedFilter();
    } else {
        Default(WM_COMMAND, wParam, lParam);
    }
}

void Win32DialogView::OnPortSelectionChanged() {
    // The list posts this notice after each selection of its own, which the box already
    // shows; a box whose choice differs from the list's was changed by the user.
    const int chosen = m_portCombo.SelectedModelPosition();
    if (chosen != m_dlg->PortList().GetCurSel()) {
        m_dlg->OnUserSelectsPort(chosen);
    } else {
        m_dlg->OnCbnSelchangePort();
    }
}

void Win32DialogView::OnPaint(UINT message, WPARAM wParam, LPARAM lParam) {
    const HWND hwnd = m_hwnd.load();
    if (!IsIconic(hwnd)) {
        Default(message, wParam, lParam);
        return;
    }
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(hwnd, &paint);
    SendMessageA(hwnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    RECT client;
    GetClientRect(hwnd, &client);
    const int x = (client.right - client.left - GetSystemMetrics(SM_CXICON) + 1) / 2;
    const int y = (client.bottom - client.top - GetSystemMetrics(SM_CYICON) + 1) / 2;
    DrawIcon(dc, x, y, m_hIcon);
    EndPaint(hwnd, &paint);
}

void Win32DialogView::EndLogic() {
    if (m_ended) return;
    m_ended = true;
    if (!m_dlg) return;
    // A dialog that never started has no worker to wait for.
    if (!m_dlg->WorkerRunning()) m_dlg->Shared().m_workerExited.store(1);
    m_dlg->OnDestroy();
}

HWND Win32DialogView::Control(int id) const {
    const HWND hwnd = m_hwnd.load();
    return hwnd == nullptr ? nullptr : GetDlgItem(hwnd, id);
}

// --- DialogView

void Win32DialogView::SetIcons() {
    const HWND hwnd = m_hwnd.load();
    SendMessageA(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
    SendMessageA(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));
}

void Win32DialogView::SetCaption(const std::string& caption) { SetWindowTextA(m_hwnd.load(), caption.c_str()); }

void Win32DialogView::EnableControl(int id, bool enabled) {
    if (HWND control = Control(id)) EnableWindow(control, enabled ? TRUE : FALSE);
}

void Win32DialogView::SetCheck(int id, int state) {
    if (HWND control = Control(id)) SendMessageA(control, BM_SETCHECK, static_cast<WPARAM>(state), 0);
}

int Win32DialogView::GetCheck(int id) {
    HWND control = Control(id);
    return control == nullptr ? 0 : static_cast<int>(SendMessageA(control, BM_GETCHECK, 0, 0));
}

void Win32DialogView::SetControlText(int id, const std::string& text) {
    if (HWND control = Control(id)) SetWindowTextA(control, text.c_str());
}

std::string Win32DialogView::GetControlText(int id) { return WindowText(Control(id)); }

void Win32DialogView::SetProgressRange(int low, int high) {
    if (HWND control = Control(IDC_PROGRESS)) {
        SendMessageA(control, PBM_SETRANGE, 0, MAKELPARAM(static_cast<WORD>(low), static_cast<WORD>(high)));
    }
}

void Win32DialogView::SetProgressPos(int position) {
    if (HWND control = Control(IDC_PROGRESS)) SendMessageA(control, PBM_SETPOS, static_cast<WPARAM>(position), 0);
}

void Win32DialogView::InvalidateControl(int id) {
    if (HWND control = Control(id)) InvalidateRect(control, nullptr, TRUE);
}

void Win32DialogView::PortListChanged() { m_portCombo.Show(m_dlg->PortList()); }

std::optional<std::string> Win32DialogView::ChooseFile(const std::string& title, const std::string& filter,
                                                       const std::string& defaultExtension) {
    const std::string filterList = OpenFileFilter(filter);
    const std::string extension = OpenFileDefaultExtension(defaultExtension);
    std::vector<char> path(kChosenPathSize, '\0');
    OPENFILENAMEA dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = m_hwnd.load();  // the main window owns it, so it is modal to the dialog
    dialog.lpstrFilter = filterList.c_str();
    dialog.nFilterIndex = 1;
    dialog.lpstrFile = path.data();
    dialog.nMaxFile = kChosenPathSize;
    dialog.lpstrTitle = title.c_str();
    dialog.lpstrDefExt = extension.empty() ? nullptr : extension.c_str();
    dialog.Flags = OFN_EXPLORER | OFN_ENABLESIZING | OFN_FILEMUSTEXIST | OFN_HIDEREADONLY;
    if (!GetOpenFileNameA(&dialog)) return std::nullopt;
    std::string chosen(path.data());
    if (chosen.empty()) return std::nullopt;
    return chosen;
}

std::optional<int> Win32DialogView::ChooseMenuItem(int id, const std::vector<std::string>& items) {
    const HWND control = Control(id);
    if (control == nullptr || m_ended) return std::nullopt;
    HMENU menu = CreatePopupMenu();
    if (menu == nullptr) return std::nullopt;
    // Command 0 is "dismissed", so the items are numbered from 1.
    for (size_t i = 0; i < items.size(); ++i) AppendMenuA(menu, MF_STRING, i + 1, items[i].c_str());
    RECT area{};
    GetWindowRect(control, &area);
    const BOOL chosen = TrackPopupMenu(menu, TPM_RETURNCMD | TPM_LEFTALIGN | TPM_TOPALIGN | TPM_LEFTBUTTON, area.left,
                                       area.bottom, 0, m_hwnd.load(), nullptr);
    DestroyMenu(menu);
    if (chosen <= 0 || static_cast<size_t>(chosen) > items.size()) return std::nullopt;
    return static_cast<int>(chosen - 1);
}

void Win32DialogView::ShowMessageBox(const std::string& text, const std::string& caption, MessageIcon icon) {
    // A result that was already queued when the dialog ended has no window left to report to.
    if (m_ended) return;
    MessageBoxA(m_hwnd.load(), text.c_str(), caption.c_str(),
                MB_OK | (icon == MessageIcon::Information ? MB_ICONINFORMATION : MB_ICONERROR));
}

bool Win32DialogView::AskYesNo(const std::string& text, const std::string& caption) {
    if (m_ended) return false;
    return MessageBoxA(m_hwnd.load(), text.c_str(), caption.c_str(), MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) ==
           IDYES;
}

bool Win32DialogView::EndWindowTitled(const std::string& title, int result) {
    HWND window = FindWindowA(nullptr, title.c_str());
    if (window == nullptr) return false;
    EndDialog(window, result);
    return true;
}

void Win32DialogView::PostPortSelectionNotice() {
    const HWND combo = m_portCombo.Handle();
    if (combo == nullptr) return;
    PostMessageA(GetParent(combo), WM_COMMAND,
                 MAKEWPARAM(static_cast<WORD>(GetDlgCtrlID(combo)), static_cast<WORD>(CBN_SELCHANGE)),
                 reinterpret_cast<LPARAM>(combo));
}

void Win32DialogView::WakeForWorkerEvents() {
    // On the worker's thread: only post.
    if (HWND hwnd = m_hwnd.load()) PostMessageA(hwnd, WM_WORKER_EVENTS, 0, 0);
}

std::string Win32DialogView::ModuleFileName() {
    char path[kModulePathSize] = {};
    const DWORD length = GetModuleFileNameA(nullptr, path, kModulePathSize);
    return std::string(path, length < kModulePathSize ? length : kModulePathSize);
}

}  // namespace tolvane

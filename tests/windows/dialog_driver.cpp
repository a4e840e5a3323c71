// Plays the user of tolvane.exe's "Firmware Update" dialog from another process, through the
// dialog's own window messages, while the program runs under Wine on an X display with the
// simulated device on its port (scripts/windows-dialog-test.sh sets that up).
//
//   dialog_driver CAPTION COMn PACKAGE SCRATCH MARKER
//
// CAPTION  the dialog's caption (the executable's name)
// COMn     the simulated device's port, listed as the maker's
// PACKAGE  the firmware package to update the device with (a Windows path)
// SCRATCH  a path the driver may create and delete (a Windows path ending in .bin)
// MARKER   written once the update has passed a quarter: the progress bar's client rectangle
//          on the screen, its position and the dialog's window rectangle, "left top right bottom
//          position left top right bottom"; the script then takes its screenshot
//
// It checks the controls and texts of the dialog, the port list and its selection notices,
// device-change notices, the Filter box, the open-file dialog, the missing-file message, a
// update withdrawn with Stop (before it, the close box, Esc and Enter each asking and kept by
// No), a whole update to "Upgrade Successful" with the control states
// before, during and after and a storm of other ports' notices in its midst, and results posted as WM_UPDATE_DONE; then it closes the dialog. Each check prints one line; the
// exit status is 0 when all passed.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <commctrl.h>
#include <dbt.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int kPort = 1000;
constexpr int kBrowse = 1002;
constexpr int kProgress = 1004;
constexpr int kUpdate = 1005;
constexpr int kFilter = 1006;
constexpr int kPortLabel = 1007;
constexpr int kFirmwareLabel = 1008;
constexpr UINT kUpdateDone = WM_USER + 1;
// The edit box or combo box of the open-file dialog in which a file name is typed.
constexpr int kFileNameEdit = 0x480;   // edt1
constexpr int kFileNameCombo = 0x47C;  // cmb13

// Well past the dialog's gathering of port notices (50 ms from the first to the rebuild).
constexpr DWORD kGatheringMarginMs = 500;
// The storm: arrivals of COM40..COM71, then their removals, twice over.
constexpr int kStormRounds = 4;
constexpr int kStormPorts = 32;
constexpr int kStormFirstCom = 40;

int g_checks = 0;
int g_failed = 0;

bool Check(bool ok, const std::string& what) {
    ++g_checks;
    if (!ok) ++g_failed;
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    std::fflush(stdout);
    return ok;
}

// Polls `ready` every 20 ms for up to `seconds`; the end-to-end run needs bounded waits for
// another process, nothing here times the program under test.
bool WaitFor(const std::function<bool()>& ready, double seconds) {
    const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(seconds * 1000);
    while (true) {
        if (ready()) return true;
        if (GetTickCount64() > end) return false;
        Sleep(20);
    }
}

std::string Text(HWND hwnd) {
    char buffer[4096] = {};
    // WM_GETTEXT rather than GetWindowText, which does not ask another process's controls.
    SendMessageA(hwnd, WM_GETTEXT, sizeof buffer, reinterpret_cast<LPARAM>(buffer));
    return buffer;
}

std::string ClassOf(HWND hwnd) {
    char buffer[256] = {};
    GetClassNameA(hwnd, buffer, sizeof buffer);
    return buffer;
}

bool Enabled(HWND dialog, int id) { return IsWindowEnabled(GetDlgItem(dialog, id)) != FALSE; }

struct ComboEntry {
    std::string text;
    LRESULT data;
};

std::vector<ComboEntry> Entries(HWND combo) {
    std::vector<ComboEntry> entries;
    const auto count = static_cast<int>(SendMessageA(combo, CB_GETCOUNT, 0, 0));
    for (int i = 0; i < count; ++i) {
        // The wide form: the box's texts are ASCII, and Wine hands another process's wide text
        // over without converting it on the way.
        const auto length = SendMessageW(combo, CB_GETLBTEXTLEN, static_cast<WPARAM>(i), 0);
        if (length < 0) break;
        std::wstring wide(static_cast<size_t>(length) + 1, L'\0');
        SendMessageW(combo, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(wide.data()));
        std::string text;
        for (wchar_t unit : wide) {
            if (unit == L'\0') break;
            text.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
        }
        entries.push_back({text, SendMessageA(combo, CB_GETITEMDATA, static_cast<WPARAM>(i), 0)});
    }
    return entries;
}

std::string Describe(const std::vector<ComboEntry>& entries) {
    std::string out;
    for (const auto& entry : entries) out += " [" + entry.text + " = " + std::to_string(entry.data) + "]";
    return out;
}

std::string SelectedText(HWND combo) {
    const auto selected = static_cast<int>(SendMessageA(combo, CB_GETCURSEL, 0, 0));
    const auto entries = Entries(combo);
    return selected >= 0 && selected < static_cast<int>(entries.size()) ? entries[static_cast<size_t>(selected)].text
                                                                        : std::string("(none)");
}

// A choice in the list as the user makes it: the box's selection, then its notice.
void ChoosePort(HWND dialog, int position) {
    HWND combo = GetDlgItem(dialog, kPort);
    SendMessageA(combo, CB_SETCURSEL, static_cast<WPARAM>(position), 0);
    SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(kPort, CBN_SELCHANGE), reinterpret_cast<LPARAM>(combo));
}

// A port notice as the system sends it: a DEV_BROADCAST_PORT_A with the name after its three
// 32-bit fields.
void SendPortNotice(HWND dialog, WPARAM event, const std::string& name) {
    std::vector<char> record(offsetof(DEV_BROADCAST_PORT_A, dbcp_name) + name.size() + 1, '\0');
    auto* port = reinterpret_cast<DEV_BROADCAST_PORT_A*>(record.data());
    port->dbcp_size = static_cast<DWORD>(record.size());
    port->dbcp_devicetype = DBT_DEVTYP_PORT;
    std::memcpy(port->dbcp_name, name.c_str(), name.size() + 1);
    SendMessageA(dialog, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(record.data()));
}

// The tooltip window the dialog owns (a top-level window of class tooltips_class32), if any.
HWND OwnedToolTip(HWND dialog) {
    struct Search {
        HWND owner;
        HWND found;
    } search{dialog, nullptr};
    EnumWindows(
        [](HWND hwnd, LPARAM context) -> BOOL {
            auto* s = reinterpret_cast<Search*>(context);
            if (GetWindow(hwnd, GW_OWNER) != s->owner || ClassOf(hwnd) != TOOLTIPS_CLASSA) return TRUE;
            s->found = hwnd;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

HWND FindTopLevel(const char* className, const std::string& title) { return FindWindowA(className, title.c_str()); }

// The text of a message box: its one static control with text.
std::string MessageBoxText(HWND box) {
    std::string found;
    EnumChildWindows(
        box,
        [](HWND child, LPARAM param) -> BOOL {
            auto* out = reinterpret_cast<std::string*>(param);
            if (ClassOf(child) == "Static") {
                const std::string text = Text(child);
                if (!text.empty()) {
                    *out = text;
                    return FALSE;
                }
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

// Waits for the message box with this caption, checks its text, and closes it with OK.
bool ExpectMessageBox(const std::string& caption, const std::string& text, double seconds) {
    HWND box = nullptr;
    if (!Check(WaitFor([&] { return (box = FindTopLevel("#32770", caption)) != nullptr; }, seconds),
               "a message box \"" + caption + "\" appears")) {
        return false;
    }
    // FindWindow ignores case; the caption must match exactly.
    Check(Text(box) == caption, "its caption is exactly \"" + caption + "\"");
    std::string shown;
    WaitFor([&] { return !(shown = MessageBoxText(box)).empty(); }, 5);
    const bool same = Check(shown == text, "it says \"" + text + "\" (got \"" + shown + "\")");
    PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(box, IDOK)));
    Check(WaitFor([&] { return !IsWindow(box); }, 10), "the box closes with OK");
    return same;
}

// Waits for the Yes/No question with this caption, checks its text and default, and answers it
// with `answer` (IDYES or IDNO).
bool AnswerQuestion(const std::string& caption, const std::string& text, int answer, double seconds) {
    HWND box = nullptr;
    if (!Check(WaitFor([&] { return (box = FindTopLevel("#32770", caption)) != nullptr; }, seconds),
               "a question \"" + caption + "\" appears")) {
        return false;
    }
    std::string shown;
    WaitFor([&] { return !(shown = MessageBoxText(box)).empty(); }, 5);
    bool same = Check(shown == text, "it asks \"" + text + "\" (got \"" + shown + "\")");
    same =
        Check(GetDlgItem(box, IDYES) != nullptr && GetDlgItem(box, IDNO) != nullptr && GetDlgItem(box, IDOK) == nullptr,
              "with Yes and No") &&
        same;
    // The default button: the one drawn as default, or the one with the focus (which Enter
    // presses in a message box).
    HWND no = GetDlgItem(box, IDNO);
    GUITHREADINFO thread{};
    thread.cbSize = sizeof thread;
    const bool focused = GetGUIThreadInfo(GetWindowThreadProcessId(box, nullptr), &thread) && thread.hwndFocus == no;
    const bool drawnDefault = (GetWindowLongA(no, GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON;
    same = Check(focused || drawnDefault, "No is its default button") && same;
    PostMessageA(box, WM_COMMAND, MAKEWPARAM(answer, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(box, answer)));
    Check(WaitFor([&] { return !IsWindow(box); }, 10),
          std::string("the question closes with ") + (answer == IDYES ? "Yes" : "No"));
    return same;
}

// "Browse", then the file typed into the open-file dialog and confirmed.
bool BrowseTo(HWND dialog, const std::string& path) {
    PostMessageA(GetDlgItem(dialog, kBrowse), BM_CLICK, 0, 0);
    HWND chooser = nullptr;
    if (!Check(WaitFor([&] { return (chooser = FindTopLevel(nullptr, "Select firmware BIN file")) != nullptr; }, 30),
               "Browse opens \"Select firmware BIN file\"")) {
        return false;
    }
    HWND name = nullptr;
    WaitFor(
        [&] {
            name = GetDlgItem(chooser, kFileNameEdit);
            if (name == nullptr) name = GetDlgItem(chooser, kFileNameCombo);
            return name != nullptr && IsWindowVisible(name);
        },
        10);
    if (!Check(name != nullptr, "the open-file dialog has its file name box")) return false;
    SendMessageA(name, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(path.c_str()));
    PostMessageA(chooser, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(chooser, IDOK)));
    Check(WaitFor([&] { return !IsWindow(chooser); }, 15), "the open-file dialog closes on Open");
    HWND progress = GetDlgItem(dialog, kProgress);
    return Check(WaitFor([&] { return Text(progress) == path; }, 5), "the bar's text is the chosen path " + path);
}

bool WriteMarker(const std::string& path, const std::string& content) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const BOOL ok = WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    CloseHandle(file);
    return ok && written == content.size();
}

int Run(const std::string& caption, const std::string& comName, const std::string& package, const std::string& scratch,
        const std::string& marker) {
    const int comNumber = std::atoi(comName.c_str() + 3);
    const std::string makerLabel = "Quarnel Debug Port (" + comName + ")";
    const std::string simulatedLabel = "Simulated Quarnel device (" + comName + ")";

    HWND dialog = nullptr;
    if (!Check(WaitFor([&] { return (dialog = FindTopLevel("#32770", caption)) != nullptr; }, 90),
               "the dialog \"" + caption + "\" appears")) {
        return 1;
    }
    HWND combo = GetDlgItem(dialog, kPort);
    HWND progress = GetDlgItem(dialog, kProgress);
    HWND update = GetDlgItem(dialog, kUpdate);
    HWND filter = GetDlgItem(dialog, kFilter);

    // Start-up.
    struct Expected {
        int id;
        const char* className;
        const char* text;  // nullptr: not checked
    };
    const Expected controls[] = {
        {kPort, "ComboBox", nullptr},
        {kBrowse, "Button", "Browse"},
        {kProgress, "msctls_progress32", nullptr},
        {kUpdate, "Button", "Update"},
        {kFilter, "Button", "Filter"},
        {kPortLabel, "Static", "Port"},
        {kFirmwareLabel, "Static", "Firmware"},
    };
    for (const Expected& control : controls) {
        HWND hwnd = GetDlgItem(dialog, control.id);
        const std::string what = "control " + std::to_string(control.id);
        if (!Check(hwnd != nullptr && ClassOf(hwnd) == control.className, what + " is a " + control.className))
            continue;
        if (control.text != nullptr) Check(Text(hwnd) == control.text, what + " reads \"" + control.text + "\"");
    }
    Check(Text(progress) == "No Firmware Seleted", "the bar reads \"No Firmware Seleted\"");
    Check(SendMessageA(filter, BM_GETCHECK, 0, 0) == BST_CHECKED, "Filter is checked");
    Check(SendMessageA(progress, PBM_GETRANGE, TRUE, 0) == 0 && SendMessageA(progress, PBM_GETRANGE, FALSE, 0) == 100,
          "the bar's range is 0..100");
    Check((GetWindowLongA(dialog, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0, "the dialog stays on top");
    Check(OwnedToolTip(dialog) != nullptr, "the bar has a tooltip (for the whole path the bar may show elided)");
    // The list's first rebuild selected the maker's port and posted its notice.
    Check(WaitFor([&] { return Enabled(dialog, kBrowse); }, 10), "the list's own notice enables Browse");
    Check(!Enabled(dialog, kUpdate), "Update stays disabled: the bar names no file");
    const auto entries = Entries(combo);
    Check(entries.size() == 2 && entries[0].text == "<None>" && entries[0].data == 0 && entries[1].text == makerLabel &&
              entries[1].data == comNumber,
          "the list holds \"<None>\" (0) and \"" + makerLabel + "\" (" + std::to_string(comNumber) +
              "):" + Describe(entries));
    Check(SendMessageA(combo, CB_GETCURSEL, 0, 0) == 1, "the maker's port is selected");

    // The user's choice, and port notices.
    ChoosePort(dialog, 0);
    Check(!Enabled(dialog, kBrowse) && !Enabled(dialog, kUpdate), "choosing <None> disables Browse and Update");
    SendPortNotice(dialog, DBT_DEVICEQUERYREMOVE, comName);
    SendPortNotice(dialog, DBT_DEVICEARRIVAL, "LPT1");
    SendPortNotice(dialog, DBT_DEVICEARRIVAL, "COM0");
    // A rebuild would have selected the maker's port once the dialog's gathering of notices
    // ended (50 ms after the first); the check comes well after that.
    Sleep(kGatheringMarginMs);
    Check(SendMessageA(combo, CB_GETCURSEL, 0, 0) == 0 && !Enabled(dialog, kBrowse),
          "query-remove, LPT1 and COM0 notices leave the list alone");
    SendPortNotice(dialog, DBT_DEVICEARRIVAL, "\\\\.\\COM12");
    Check(WaitFor([&] { return Enabled(dialog, kBrowse); }, 10) && SendMessageA(combo, CB_GETCURSEL, 0, 0) == 1,
          "an arrival of \\\\.\\COM12 rebuilds the list, which selects the maker's port again");

    // The Filter box.
    SendMessageA(filter, BM_CLICK, 0, 0);
    Check(SendMessageA(filter, BM_GETCHECK, 0, 0) == BST_UNCHECKED, "Filter unchecks");
    Check(WaitFor([&] { return SelectedText(combo) == simulatedLabel; }, 10),
          "with Filter off the same port is kept, under its friendly name \"" + simulatedLabel + "\"");
    SendMessageA(filter, BM_CLICK, 0, 0);
    Check(WaitFor([&] { return SelectedText(combo) == makerLabel; }, 10),
          "with Filter on again: \"" + makerLabel + "\"");

    // A chosen file that is gone when Update is pressed.
    HANDLE file =
        CreateFileA(scratch.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    if (!BrowseTo(dialog, scratch)) return 1;
    Check(WaitFor([&] { return Enabled(dialog, kUpdate); }, 5), "a chosen file enables Update");
    DeleteFileA(scratch.c_str());
    PostMessageA(update, BM_CLICK, 0, 0);
    ExpectMessageBox("ERROR", "No Firmware Selected", 15);
    Check(Text(update) == "Update" && Enabled(dialog, kPort) && Enabled(dialog, kFilter) && Enabled(dialog, kBrowse),
          "and every control stays as it was");

    // Stop withdraws a running update, without a message.
    if (!BrowseTo(dialog, package)) return 1;
    Check(WaitFor([&] { return Enabled(dialog, kUpdate); }, 5), "the package enables Update");
    PostMessageA(update, BM_CLICK, 0, 0);
    Check(WaitFor([&] { return Text(update) == "Stop"; }, 10), "Update turns into Stop");
    Check(WaitFor([&] { return SendMessageA(progress, PBM_GETPOS, 0, 0) >= 5; }, 60), "the transfer is under way");
    // The close box, Esc and Enter while it runs: each asks first; No keeps the dialog and the run.
    struct CloseAttempt {
        const char* name;
        UINT message;
        WPARAM wParam;
    };
    const CloseAttempt attempts[] = {
        {"the close box (WM_CLOSE)", WM_CLOSE, 0},
        {"Esc (IDCANCEL)", WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED)},
        {"Enter (IDOK)", WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED)},
    };
    for (const CloseAttempt& attempt : attempts) {
        PostMessageA(dialog, attempt.message, attempt.wParam, 0);
        AnswerQuestion("Update Running",
                       "An update is running. Stop it and close? The device keeps only the part of the image it has "
                       "received.",
                       IDNO, 15);
        Check(IsWindow(dialog) && Text(update) == "Stop",
              std::string(attempt.name) + " mid-update, answered No: the dialog stays and the update goes on");
    }
    SendMessageA(update, BM_CLICK, 0, 0);
    Check(Text(update) == "Update" && Enabled(dialog, kPort) && Enabled(dialog, kFilter) && Enabled(dialog, kBrowse) &&
              Enabled(dialog, kUpdate),
          "Stop at once re-enables the list, Filter and Browse, and reads Update again");
    Check(WaitFor([&] { return SendMessageA(progress, PBM_GETPOS, 0, 0) == 0; }, 30),
          "the worker withdraws: the bar goes back to 0");
    Check(FindTopLevel("#32770", "Info") == nullptr && FindTopLevel("#32770", "Error") == nullptr,
          "and no result is shown");

    // A whole update.
    PostMessageA(update, BM_CLICK, 0, 0);
    Check(WaitFor([&] { return Text(update) == "Stop"; }, 10), "Update turns into Stop");
    Check(!Enabled(dialog, kPort) && !Enabled(dialog, kFilter) && !Enabled(dialog, kBrowse) && Enabled(dialog, kUpdate),
          "while updating: the list, Filter and Browse are disabled, Stop is enabled");
    LRESULT position = 0;
    const bool moving = WaitFor([&] { return (position = SendMessageA(progress, PBM_GETPOS, 0, 0)) >= 25; }, 120);
    Check(moving, "the bar moves past 25 (at " + std::to_string(position) + ")");
    if (moving) {
        RECT client;
        GetClientRect(progress, &client);
        MapWindowPoints(progress, nullptr, reinterpret_cast<POINT*>(&client), 2);
        RECT window;
        GetWindowRect(dialog, &window);
        char line[160];
        std::snprintf(line, sizeof line, "%ld %ld %ld %ld %ld %ld %ld %ld %ld\n", client.left, client.top, client.right,
                      client.bottom, static_cast<long>(position), window.left, window.top, window.right, window.bottom);
        Check(WriteMarker(marker, line), "the screenshot marker is written");
    }
    // A hot-plug storm of other ports while the update runs: the port in use stays selected
    // and the list stays as it is (the ports come and go faster than the list is rebuilt).
    for (int round = 0; round < kStormRounds; ++round) {
        for (int n = 0; n < kStormPorts; ++n) {
            SendPortNotice(dialog, round % 2 == 0 ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE,
                           "COM" + std::to_string(kStormFirstCom + n));
        }
    }
    Sleep(kGatheringMarginMs);
    const auto afterStorm = Entries(combo);
    Check(afterStorm.size() == 2 && afterStorm[1].text == makerLabel && SendMessageA(combo, CB_GETCURSEL, 0, 0) == 1,
          "a storm of " + std::to_string(kStormRounds * kStormPorts) +
              " arrivals and removals of other ports leaves the list and its selection as they were:" +
              Describe(afterStorm));
    Check(Text(update) == "Stop", "and the update goes on");
    // The package is signed with the development key, which the dialog was told to trust.
    if (!ExpectMessageBox(
            "Info",
            "Upgrade Successful\n\nThe package was signed by \"Tolvane development key - not for releases\" "
            "(key 3e8ceb018019e00d), version dialog-test, 2026-12-17.",
            240)) {
        return 1;
    }
    Check(Text(update) == "Update" && Enabled(dialog, kPort) && Enabled(dialog, kFilter) && Enabled(dialog, kBrowse) &&
              Enabled(dialog, kUpdate),
          "after the result the dialog is ready: every control enabled, the button reads Update");
    Check(SendMessageA(progress, PBM_GETPOS, 0, 0) == 0 && Text(progress) == package,
          "the bar is back at 0 and still shows the package's path");

    // Results that arrive as the dialog's message.
    PostMessageA(dialog, kUpdateDone, 0, 11);
    ExpectMessageBox("Error", "Broken Update Package", 15);
    PostMessageA(dialog, kUpdateDone, 0, static_cast<LPARAM>(-1));
    ExpectMessageBox("Error", "Unknown Error", 15);

    // Closing: the close box's command.
    PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    Check(WaitFor([&] { return !IsWindow(dialog); }, 15), "IDCANCEL closes the idle dialog, asking nothing");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: dialog_driver CAPTION COMn PACKAGE SCRATCH MARKER\n");
        return 64;
    }
    const int status = Run(argv[1], argv[2], argv[3], argv[4], argv[5]);
    std::printf("dialog driver: %d checks, %d failed\n", g_checks, g_failed);
    return status == 0 && g_failed == 0 ? 0 : 1;
}

// tolvane-flash on Windows: the console's control handler, console detection, and the
// SetupAPI and USB hub sources.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <io.h>

#include <atomic>

#include "cli/flash_platform.h"
#include "discovery/win32/setupapi_port_source.h"
#include "discovery/win32/win32_usb_host_source.h"
#include "discovery/win32/windows_port_list.h"

namespace tolvane::cli {

namespace {

std::atomic<int> g_stopCode{0};  // the exit status for the first request to stop

void RecordStop(int code) {
    int none = 0;
    g_stopCode.compare_exchange_strong(none, code);
}

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI OnConsoleControl(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: RecordStop(EXIT_INTERRUPTED); return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // The system ends the process as soon as this returns (and after a few seconds in any
        // case). Holding this thread gives the main thread that time to stop the worker, close
        // the port and exit with its own status, which ends this thread with it.
        RecordStop(EXIT_TERMINATED);
        Sleep(INFINITE);
        return TRUE;
    default: return FALSE;
    }
}

}  // namespace

PortNaming SystemPortNaming() { return PortNaming::ComNames; }

std::string PermissionHelp() { return {}; }

void InstallStopHandler() { SetConsoleCtrlHandler(OnConsoleControl, TRUE); }

int StopExitCode() { return g_stopCode.load(); }

bool IsInteractive(FILE* stream) {
    // _isatty also says yes for NUL and other character devices; only a console redraws a bar.
    const intptr_t value = _get_osfhandle(_fileno(stream));
    if (value == -1) return false;
    const auto handle = reinterpret_cast<HANDLE>(value);
    DWORD mode = 0;
    if (!GetConsoleMode(handle, &mode)) return false;
    // The bar clears the rest of its line with an escape sequence, which a console before
    // Windows 10 would print as it is: there the progress goes out as plain lines.
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

namespace {

class SleepWait final : public PortChangeWait {
public:
    void Wait(uint32_t ms) override { Sleep(ms); }
};

}  // namespace

std::unique_ptr<PortChangeWait> OpenPortChangeWait(const FlashArguments&) { return std::make_unique<SleepWait>(); }

int TerminalWidth(FILE* stream) {
    const intptr_t value = _get_osfhandle(_fileno(stream));
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (value != -1 && GetConsoleScreenBufferInfo(reinterpret_cast<HANDLE>(value), &info)) {
        const int width = info.srWindow.Right - info.srWindow.Left + 1;
        if (width > 0) return width;
    }
    return 80;
}

namespace {
// The ports as SetupAPI and the USB hub walk give them, with the sources they come from.
class SystemPortList final : public PortSource {
public:
    PortScan ListPorts() override { return m_list.ListPorts(); }

private:
    SetupApiPortSource m_ports;
    Win32UsbHostSource m_usb;
    WindowsPortList m_list{m_ports, m_usb};
};
}  // namespace

SystemSources OpenSystemSources(const FlashArguments&) { return {std::make_unique<SystemPortList>()}; }

}  // namespace tolvane::cli

// tolvane.exe: the "Firmware Update" dialog program.
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "update/version.h"
#include "app/newest_release.h"
#include "app/start_up.h"
#include "app/win32/win32_dialog_view.h"
#include "discovery/win32/setupapi_port_source.h"
#include "discovery/win32/win32_usb_host_source.h"
#include "discovery/win32/windows_port_list.h"
#include "serial/serial_port.h"
#include "update/clock.h"

#include <commctrl.h>

using namespace tolvane;

namespace {

// Where a GUI program's text goes: the standard error stream when it has one (started from a
// console or under Wine), else a message box.
void Tell(const std::string& text, bool error) {
    const HANDLE stream = GetStdHandle(STD_ERROR_HANDLE);
    if (stream != nullptr && stream != INVALID_HANDLE_VALUE && GetFileType(stream) != FILE_TYPE_UNKNOWN) {
        std::fputs(text.c_str(), error ? stderr : stdout);
        std::fflush(error ? stderr : stdout);
        return;
    }
    MessageBoxA(nullptr, text.c_str(), "tolvane", error ? MB_ICONERROR : MB_ICONINFORMATION);
}

class CTolvaneApp {
public:
    // Initialises the common controls, runs the dialog modally and returns the process's exit
    // code once it has closed.
    int InitInstance(HINSTANCE instance, const std::vector<std::string>& args) {
        INITCOMMONCONTROLSEX controls{};
        controls.dwSize = sizeof controls;
        controls.dwICC = ICC_WIN95_CLASSES;
        InitCommonControlsEx(&controls);

        std::string error;
        if (AsksForVersion(args)) {
            Tell("tolvane " + std::string(ProgramVersion()) + "\n", false);
            return 0;
        }
        if (AsksForHelp(args, WINDOWS_DIALOG_START)) {
            Tell(StartUsage(WINDOWS_DIALOG_START), false);
            return 0;
        }
        const auto arguments = ParseStartArguments(args, WINDOWS_DIALOG_START, error);
        if (!arguments) {
            Tell("tolvane: " + error + "\n" + StartUsage(WINDOWS_DIALOG_START), true);
            return START_EXIT_USAGE;
        }

        SetupApiPortSource systemPorts;
        Win32UsbHostSource systemUsb;
        WindowsPortList systemList(systemPorts, systemUsb);
        StartPorts ports(systemList, *arguments);

        std::vector<std::string> warnings;
        auto signatures = StartSignaturePolicy(*arguments, error, warnings);
        for (const std::string& warning : warnings) Tell("tolvane: warning: " + warning + "\n", true);
        if (!signatures) {
            Tell("tolvane: " + error + "\n", true);
            return START_EXIT_USAGE;
        }

        SerialPort port;
        SteadyClock clock;
        Win32DialogView dialog(instance, port, ports.Ports(), clock);
        dialog.Logic().SetSignaturePolicy(std::move(*signatures));
        std::string policyWarning;
        dialog.Logic().SetNewestReleaseSettings(NewestReleaseSettingsFor(arguments->catalogue, policyWarning));
        if (!policyWarning.empty()) Tell("tolvane: warning: " + policyWarning + "\n", true);
        dialog.DoModal();  // its result is not used
        return 0;
    }
};

}  // namespace

// Exit status: 0 when the dialog was closed, 64 for bad arguments, 1 when the program cannot
// start or fails (with the reason on standard error, or in a message box without one).
int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    try {
        std::vector<std::string> args;
        for (int i = 1; i < __argc; ++i) args.emplace_back(__argv[i]);
        CTolvaneApp app;
        return app.InitInstance(instance, args);
    } catch (const std::exception& failure) {
        Tell(std::string("tolvane: ") + failure.what() + "\n", true);
    } catch (...) {
        Tell("tolvane: unexpected failure\n", true);
    }
    return 1;
}

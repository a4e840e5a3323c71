// tolvane: the "Firmware Update" dialog program.
#include <QApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/qt/app_icon.h"
#include "app/newest_release.h"
#include "app/qt/qt_dialog_view.h"
#include "app/start_up.h"
#include "discovery/linux/sysfs_port_list.h"
#include "discovery/linux/udev_monitor.h"
#include "serial/serial_port.h"
#include "update/version.h"
#include "update/clock.h"

using namespace tolvane;

namespace {

std::vector<std::string> ArgumentsOf(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
}

int g_signalPipe[2] = {-1, -1};

void OnEndSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(g_signalPipe[1], &byte, 1);
}

// SIGINT, SIGTERM and SIGHUP close the window as its close button would, so the worker ends
// and closes the port.
void CloseOnEndSignals(QWidget& window) {
    if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &window);
    QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window] {
        char byte = 0;
        while (read(g_signalPipe[0], &byte, 1) == 1) {
        }
        window.close();
    });
    struct sigaction action {};
    action.sa_handler = OnEndSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : {SIGINT, SIGTERM, SIGHUP}) sigaction(number, &action, nullptr);
}

int Run(int argc, char** argv) {
    // Before the toolkit starts, so the usage text and mistakes in this program's own options
    // need no display.
    std::string error;
    const std::vector<std::string> given = ArgumentsOf(argc, argv);
    if (AsksForVersion(given)) {
        std::printf("tolvane %s\n", std::string(ProgramVersion()).c_str());
        return 0;
    }
    if (AsksForHelp(given, LINUX_DIALOG_START)) {
        std::fputs(StartUsage(LINUX_DIALOG_START).c_str(), stdout);
        return 0;
    }
    if (!ParseStartArguments(given, LINUX_DIALOG_START, error, true)) {
        std::fprintf(stderr, "tolvane: %s\n%s", error.c_str(), StartUsage(LINUX_DIALOG_START).c_str());
        return START_EXIT_USAGE;
    }
    QApplication app(argc, argv);  // takes the toolkit's own options out of argv
    const auto arguments = ParseStartArguments(ArgumentsOf(argc, argv), LINUX_DIALOG_START, error);
    if (!arguments) {
        std::fprintf(stderr, "tolvane: %s\n%s", error.c_str(), StartUsage(LINUX_DIALOG_START).c_str());
        return START_EXIT_USAGE;
    }
    ApplyBindings(*arguments);
    QApplication::setApplicationName(QStringLiteral("tolvane"));
    QApplication::setWindowIcon(TolvaneIcon());

    SysfsPortList systemPorts("/sys");
    StartPorts ports(systemPorts, *arguments);

    std::vector<std::string> warnings;
    auto signatures = StartSignaturePolicy(*arguments, error, warnings);
    for (const std::string& warning : warnings) std::fprintf(stderr, "tolvane: warning: %s\n", warning.c_str());
    if (!signatures) {
        std::fprintf(stderr, "tolvane: %s\n", error.c_str());
        return START_EXIT_USAGE;
    }

    SerialPort port;
    SteadyClock clock;
    UdevPortMonitor monitor;  // outlives the window, which watches it
    QtDialogView window(port, ports.Ports(), clock);
    window.Logic().SetSignaturePolicy(std::move(*signatures));
    std::string policyWarning;
    window.Logic().SetNewestReleaseSettings(NewestReleaseSettingsFor(arguments->catalogue, policyWarning));
    if (!policyWarning.empty()) std::fprintf(stderr, "tolvane: warning: %s\n", policyWarning.c_str());
    window.WatchPorts(monitor);
    CloseOnEndSignals(window);
    window.Start();
    window.show();
    // The keyboard goes to the dialog at once, also where no window manager hands it over.
    window.activateWindow();
    return QApplication::exec() == 0 ? 0 : 1;
}

}  // namespace

// Exit status: 0 when the window was closed, 64 for bad arguments, 1 when the program cannot
// start or fails (with the reason on standard error).
int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "tolvane: %s\n", failure.what());
    } catch (...) {
        std::fputs("tolvane: unexpected failure\n", stderr);
    }
    return 1;
}

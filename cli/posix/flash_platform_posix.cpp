// tolvane-flash on Linux: signals, isatty and the terminal width, and the sysfs sources below
// --sysfs-root.
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "cli/flash_platform.h"
#include "discovery/linux/sysfs_port_list.h"
#include "discovery/linux/udev_monitor.h"

namespace tolvane::cli {

namespace {
volatile sig_atomic_t g_stopSignal = 0;  // the first of SIGINT and SIGTERM to arrive
void OnStopSignal(int number) {
    if (g_stopSignal == 0) g_stopSignal = number;
}
}  // namespace

PortNaming SystemPortNaming() { return PortNaming::DeviceNodes; }

std::string PermissionHelp() {
    return "tolvane-flash: install the tolvane package, whose udev rule lets the user at the seat open "
           "Quarnel ports, or add yourself to the 'dialout' group (sudo usermod -aG dialout $USER) and log "
           "in again; tolvane-flash doctor tells more";
}

void InstallStopHandler() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    // Neither handler interrupts the other, so the first signal is the one that counts.
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int StopExitCode() {
    switch (g_stopSignal) {
    case 0: return 0;
    case SIGTERM: return EXIT_TERMINATED;
    default: return EXIT_INTERRUPTED;
    }
}

bool IsInteractive(FILE* stream) { return isatty(fileno(stream)) == 1; }

namespace {

class SleepWait final : public PortChangeWait {
public:
    void Wait(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

class UdevWait final : public PortChangeWait {
public:
    bool Valid() const { return m_monitor.IsValid(); }
    void Wait(uint32_t ms) override {
        pollfd wake{m_monitor.Fd(), POLLIN, 0};
        if (poll(&wake, 1, static_cast<int>(ms)) > 0) {
            while (m_monitor.Receive()) {
            }
        }
    }

private:
    UdevPortMonitor m_monitor;
};

}  // namespace

std::unique_ptr<PortChangeWait> OpenPortChangeWait(const FlashArguments& arguments) {
    if (arguments.sysfsRoot == "/sys") {
        auto udev = std::make_unique<UdevWait>();
        if (udev->Valid()) return udev;
    }
    return std::make_unique<SleepWait>();
}

int TerminalWidth(FILE* stream) {
    winsize size{};
    if (ioctl(fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

SystemSources OpenSystemSources(const FlashArguments& arguments) {
    return {std::make_unique<SysfsPortList>(arguments.sysfsRoot)};
}

}  // namespace tolvane::cli

// tolvane-flash on Linux: signals, isatty, and the sysfs sources below --sysfs-root.
#include <signal.h>
#include <unistd.h>

#include "cli/flash_platform.h"
#include "discovery/sysfs_ports.h"
#include "discovery/sysfs_usb.h"

namespace tolvane::cli {

namespace {
volatile sig_atomic_t g_interrupted = 0;
void OnInterrupt(int) { g_interrupted = 1; }
}  // namespace

PortNaming SystemPortNaming() { return PortNaming::DeviceNodes; }

void InstallInterruptHandler() {
    struct sigaction action{};
    action.sa_handler = OnInterrupt;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool Interrupted() { return g_interrupted != 0; }

bool IsInteractive(FILE* stream) { return isatty(fileno(stream)) == 1; }

SystemSources OpenSystemSources(const FlashArguments& arguments) {
    // One reading of the tree serves both: the ports are listed while the USB walk is open.
    const auto sysfs = std::make_shared<const SysfsReader>(arguments.sysfsRoot);
    return {std::make_unique<SysfsPortSource>(sysfs), std::make_unique<SysfsUsbSource>(sysfs)};
}

}  // namespace tolvane::cli

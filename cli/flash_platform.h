// What tolvane-flash takes from the system it runs on: how ports are named, Ctrl-C, whether
// progress goes to a terminal, where the port list's ports come from, and what
// the doctor finds. One implementation per system (flash_platform_posix.cpp and
// doctor_posix.cpp, flash_platform_win32.cpp and doctor_win32.cpp).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "cli/doctor.h"
#include "cli/flash_arguments.h"
#include "discovery/win32/port_enumeration.h"
#include "discovery/win32/usb_source.h"

namespace tolvane::cli {

PortNaming SystemPortNaming();

// What to tell a person whose user may not open a serial port, or nothing.
std::string PermissionHelp();

// From now on Ctrl-C (and a request to end the program) only records the request, which
// StopExitCode() reads, so the flasher can stop the worker and close the port itself.
void InstallStopHandler();
// 0 while nothing asked the flasher to stop; else the exit status for what asked first:
// EXIT_INTERRUPTED for Ctrl-C, EXIT_TERMINATED for a request to end.
int StopExitCode();

// True when `stream` is an interactive terminal (or console) that the progress bar can be
// redrawn on, rather than a file or pipe.
bool IsInteractive(FILE* stream);

// How a watching flasher waits between looks at the port list.
class PortChangeWait {
public:
    virtual ~PortChangeWait() = default;
    // Returns after `ms`, or sooner when the system reports a port arriving or leaving.
    virtual void Wait(uint32_t ms) = 0;
};

// Linux: udev's tty events wake the wait, where the ports come from the machine's own /sys
// (below another --sysfs-root, or without udev, the wait is a plain sleep). Windows: a sleep;
// the port list is looked at again after each.
std::unique_ptr<PortChangeWait> OpenPortChangeWait(const FlashArguments& arguments);

// The width of the terminal (or console) `stream` goes to, in columns; 80 when it cannot say.
int TerminalWidth(FILE* stream);

struct SystemSources {
    std::unique_ptr<PortSource> ports;
};

// The system's own ports, as the dialog lists them.
SystemSources OpenSystemSources(const FlashArguments& arguments);

// For tolvane-flash doctor: every port of this source, the maker's marked, and what stands
// between this user and opening the maker's.
DoctorFacts GatherDoctorFacts(const FlashArguments& arguments, PortSource& ports);

}  // namespace tolvane::cli

// tolvane-flash doctor on Windows: whether each of the maker's COM ports opens, and the
// system's text when it does not.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

#include "cli/flash_platform.h"
#include "serial/win32/system_message.h"

namespace tolvane::cli {

namespace {

PortOpen OpenOutcomeOf(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return PortOpen::Missing;
    case ERROR_ACCESS_DENIED:  // what a COM port another program has open answers
    case ERROR_SHARING_VIOLATION:
        return PortOpen::Busy;
    default:
        return PortOpen::Failed;
    }
}

void TryOpen(DoctorPort& port) {
    if (port.node.empty()) {
        port.open = PortOpen::Missing;
        return;
    }
    // The path is "\\.\COM<n>", made from the number: plain ASCII.
    const std::wstring path(port.node.begin(), port.node.end());
    const HANDLE handle =
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        port.open = OpenOutcomeOf(error);
        port.openError = SystemMessage(error);
        return;
    }
    CloseHandle(handle);
    port.open = PortOpen::Opened;
}

}  // namespace

DoctorFacts GatherDoctorFacts(const FlashArguments&, PortSource& ports) {
    DoctorFacts facts;
    facts.naming = PortNaming::ComNames;
    facts.ports = DoctorPortsOf(BuildPortListing(ports, false, PortNaming::ComNames),
                                BuildPortListing(ports, true, PortNaming::ComNames));
    for (DoctorPort& port : facts.ports) {
        if (port.maker) TryOpen(port);
    }
    return facts;
}

}  // namespace tolvane::cli

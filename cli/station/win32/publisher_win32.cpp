// The Windows flasher is built without an MQTT client: --publish is refused with the reason.
#include <windows.h>

#include "cli/station/publisher.h"

namespace tolvane::cli {

std::unique_ptr<Publisher> StartPublisher(const PublishSettings&, std::string& error) {
    error = "this flasher (Windows) is built without an MQTT client; publish from a Linux station";
    return nullptr;
}

std::string HostName() {
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = sizeof name;
    if (!GetComputerNameA(name, &size)) return {};
    return std::string(name, size);
}

}  // namespace tolvane::cli

#include "update/worker_host.h"

#include "update/load_image.h"

namespace tolvane {

std::string FormatPortPath(int portNumber) {
    if (portNumber == 0) return {};
    const std::string name = "COM" + std::to_string(portNumber);
    return portNumber < 10 ? name : "\\\\.\\" + name;
}

UpdateResult WorkerHost::ReadFirmware(UpdatePackage& package) { return LoadImage(FirmwarePath(), package); }

std::string WorkerShared::PortPath() const { return FormatPortPath(m_portNumber.load()); }

}  // namespace tolvane

#include "update/worker_host.h"

namespace tolvane {

std::string FormatPortPath(int portNumber) {
    if (portNumber == 0) return {};
    const std::string name = "COM" + std::to_string(portNumber);
    return portNumber < 10 ? name : "\\\\.\\" + name;
}

std::string WorkerShared::PortPath() const { return FormatPortPath(m_portNumber.load()); }

}  // namespace tolvane

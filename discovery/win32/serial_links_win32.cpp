// Windows names serial ports by COM number only; there are no links to list.
#include "discovery/serial_links.h"

namespace tolvane {

std::vector<SerialLink> ReadSerialByIdLinks(const std::string& devRoot) {
    (void)devRoot;
    return {};
}

}  // namespace tolvane

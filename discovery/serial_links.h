// Names the system gives serial ports beside their node, which stay the same for one board
// wherever it is plugged in: on Linux the links udev makes in /dev/serial/by-id. Windows has
// none.
#pragma once

#include <string>
#include <vector>

namespace tolvane {

struct SerialLink {
    std::string name;  // the link's own name, safe to show: "usb-Quarnel_Pty_Ltd_Debug_Probe_QN0001-if00"
    std::string node;  // the node it leads to, as the port list names nodes: "/dev/ttyACM0"
};

// Links are looked at up to this many; a name longer than this is passed over.
inline constexpr size_t SERIAL_LINKS_MAX = 1024;
inline constexpr size_t SERIAL_LINK_NAME_MAX = 255;

// The links in <devRoot>/serial/by-id, by name. `devRoot` stands for /dev: a link is followed,
// link after link, only while it stays below `devRoot` (a target starting with "/dev/" is
// taken below `devRoot`), and a node below it is named "/dev/...". Nothing where there is no
// such directory.
std::vector<SerialLink> ReadSerialByIdLinks(const std::string& devRoot);

}  // namespace tolvane

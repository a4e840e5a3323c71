// Port arrivals and removals on Linux, from udev: a monitor of the "tty" subsystem whose events
// become the device-change notices the dialog takes. The caller watches Fd() for reading with
// its own event loop and calls Receive() when it is readable; nothing here waits.
//
//   "add"     -> NOTICE_DEVICE_ARRIVAL
//   "remove"  -> NOTICE_DEVICE_REMOVE_COMPLETE
// each with data: device type NOTICE_DEVICE_TYPE_PORT and port name "COM<n>", n the COM number of the
// event's device node (serial/com_number.h; the node's name when udev gives no node). Other
// actions, and ttys that have no COM number (virtual terminals, consoles, ttys the rule does
// not cover), give no notice.
#pragma once

#include <optional>
#include <string_view>

#include "discovery/device_change.h"

struct udev;
struct udev_monitor;

namespace tolvane {

// The notice for one tty event, or nothing when it gives none. `node` is the device node
// ("/dev/ttyACM0") or the device's name ("ttyACM0").
std::optional<DeviceChangeNotice> PortNoticeForTtyEvent(std::string_view action, std::string_view node);

class UdevPortMonitor {
public:
    // Connects to udev's event stream. When that is not possible (no udev, no netlink), the
    // monitor is not valid, Fd() is -1 and the dialog simply hears of no changes.
    UdevPortMonitor();
    ~UdevPortMonitor();
    UdevPortMonitor(const UdevPortMonitor&) = delete;
    UdevPortMonitor& operator=(const UdevPortMonitor&) = delete;

    bool IsValid() const { return m_monitor != nullptr; }
    // Readable when events wait; -1 for a monitor that is not valid.
    int Fd() const;
    // The next notice among the waiting events, dropping those that give none; nothing once no
    // event waits. Never blocks.
    std::optional<DeviceChangeNotice> Receive();

private:
    udev* m_udev = nullptr;
    udev_monitor* m_monitor = nullptr;
};

}  // namespace tolvane

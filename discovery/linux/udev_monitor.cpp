#include "discovery/linux/udev_monitor.h"

#include <libudev.h>

#include <string>

#include "serial/com_number.h"

namespace tolvane {

std::optional<DeviceChangeNotice> PortNoticeForTtyEvent(std::string_view action, std::string_view node) {
    DeviceChangeNotice notice;
    if (action == "add") {
        notice.eventType = NOTICE_DEVICE_ARRIVAL;
    } else if (action == "remove") {
        notice.eventType = NOTICE_DEVICE_REMOVE_COMPLETE;
    } else {
        return std::nullopt;
    }
    const auto number = ComNumberForNode(node);
    if (!number) return std::nullopt;
    notice.hasData = true;
    notice.deviceType = NOTICE_DEVICE_TYPE_PORT;
    notice.portName = "COM" + std::to_string(*number);
    return notice;
}

UdevPortMonitor::UdevPortMonitor() {
    m_udev = udev_new();
    if (m_udev == nullptr) return;
    // "udev": events after udev has handled them, so the device node exists on arrival.
    udev_monitor* monitor = udev_monitor_new_from_netlink(m_udev, "udev");
    if (monitor == nullptr) return;
    if (udev_monitor_filter_add_match_subsystem_devtype(monitor, "tty", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor) < 0 || udev_monitor_get_fd(monitor) < 0) {
        udev_monitor_unref(monitor);
        return;
    }
    m_monitor = monitor;
}

UdevPortMonitor::~UdevPortMonitor() {
    if (m_monitor != nullptr) udev_monitor_unref(m_monitor);
    if (m_udev != nullptr) udev_unref(m_udev);
}

int UdevPortMonitor::Fd() const { return m_monitor != nullptr ? udev_monitor_get_fd(m_monitor) : -1; }

std::optional<DeviceChangeNotice> UdevPortMonitor::Receive() {
    if (m_monitor == nullptr) return std::nullopt;
    // The monitor's socket does not block: receiving returns nothing once no event waits.
    while (udev_device* device = udev_monitor_receive_device(m_monitor)) {
        const char* action = udev_device_get_action(device);
        const char* node = udev_device_get_devnode(device);
        if (node == nullptr) node = udev_device_get_sysname(device);
        std::optional<DeviceChangeNotice> notice;
        if (action != nullptr && node != nullptr) notice = PortNoticeForTtyEvent(action, node);
        udev_device_unref(device);
        if (notice) return notice;
    }
    return std::nullopt;
}

}  // namespace tolvane

// Which port-list rebuild device-change notices call for. A hub plugged in or pulled out
// announces each of its ports on its own; the notices that arrive together are judged as one
// batch and answered by one rebuild, which leaves the list as one rebuild a notice would.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "discovery/device_change.h"

namespace tolvane {

// The COM number a device-change notice names ("COM3", "\\.\COM12", any case of "com"), or
// nothing when the notice names no COM port of at least 1 (ComNameRule::Notice).
std::optional<int> NoticeComNumber(const std::string& portName);

// The worker's port as the dialog reads it once for a batch: open or not, and its number.
struct PortInUse {
    bool open = false;
    int number = 0;
};

// The keepPort of the rebuild one notice calls for (see CComPortCombo::Refresh: a port's
// number, or negative for the entry selected now), or nothing when it calls for none.
std::optional<int> RebuildForNotice(const DeviceChangeNotice& notice, const PortInUse& inUse);

// The one rebuild a batch calls for. Rebuilt in turn, a rebuild that keeps the port in use
// selects it and any later one that keeps the selection keeps it again; so the port in use is
// kept when any notice asks for it, and the selection otherwise.
std::optional<int> RebuildForBatch(std::span<const DeviceChangeNotice> notices, const PortInUse& inUse);

// How long a window gathers notices after the first of a batch before it rebuilds: a hub's
// ports are announced one by one over some milliseconds, and a person sees no such wait.
inline constexpr int PORT_NOTICE_GATHER_MS = 50;

// The notices a window has gathered for its next rebuild.
class PendingPortNotices {
public:
    // True for the first notice of a batch: the window starts its gathering timer then.
    bool Add(DeviceChangeNotice notice);
    std::vector<DeviceChangeNotice> Take();
    bool Empty() const { return m_notices.empty(); }

private:
    std::vector<DeviceChangeNotice> m_notices;
};

}  // namespace tolvane

#include "app/port_notices.h"

#include <utility>

#include "serial/com_number.h"
#include "update/worker_host.h"

namespace tolvane {

namespace {
constexpr int kKeepSelection = -1;
}  // namespace

std::optional<int> NoticeComNumber(const std::string& portName) { return ReadComName(portName, ComNameRule::Notice); }

std::optional<int> RebuildForNotice(const DeviceChangeNotice& notice, const PortInUse& inUse) {
    if (notice.eventType != NOTICE_DEVICE_ARRIVAL && notice.eventType != NOTICE_DEVICE_REMOVE_COMPLETE)
        return std::nullopt;
    if (!notice.hasData || notice.deviceType != NOTICE_DEVICE_TYPE_PORT || notice.portName.empty()) return std::nullopt;
    if (!NoticeComNumber(notice.portName)) return std::nullopt;
    if (!inUse.open) return kKeepSelection;
    if (notice.eventType == NOTICE_DEVICE_ARRIVAL) return inUse.number;
    const std::string portPath = FormatPortPath(inUse.number);
    const bool inUseRemoved =
        portPath.size() >= notice.portName.size() &&
        portPath.compare(portPath.size() - notice.portName.size(), notice.portName.size(), notice.portName) == 0;
    return inUseRemoved ? kKeepSelection : inUse.number;
}

std::optional<int> RebuildForBatch(std::span<const DeviceChangeNotice> notices, const PortInUse& inUse) {
    std::optional<int> keep;
    for (const DeviceChangeNotice& notice : notices) {
        const std::optional<int> asked = RebuildForNotice(notice, inUse);
        if (!asked) continue;
        // A port named wins over keeping the selection, whichever came first.
        if (!keep || *asked >= 0) keep = asked;
    }
    return keep;
}

bool PendingPortNotices::Add(DeviceChangeNotice notice) {
    m_notices.push_back(std::move(notice));
    return m_notices.size() == 1;
}

std::vector<DeviceChangeNotice> PendingPortNotices::Take() { return std::exchange(m_notices, {}); }

}  // namespace tolvane

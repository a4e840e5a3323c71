#include "app/win32/device_broadcast.h"

#include <cstddef>
#include <cstring>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <dbt.h>

static_assert(tolvane::NOTICE_DEVICE_ARRIVAL == DBT_DEVICEARRIVAL);
static_assert(tolvane::NOTICE_DEVICE_QUERY_REMOVE == DBT_DEVICEQUERYREMOVE);
static_assert(tolvane::NOTICE_DEVICE_REMOVE_COMPLETE == DBT_DEVICEREMOVECOMPLETE);
static_assert(tolvane::NOTICE_DEVICE_TYPE_PORT == DBT_DEVTYP_PORT);

namespace tolvane {

namespace {
constexpr uintptr_t kDeviceEventFlag = 0x8000;
constexpr size_t kPortNameOffset = offsetof(DEV_BROADCAST_PORT_A, dbcp_name);
}  // namespace

DeviceChangeNotice ReadDeviceChange(uintptr_t eventType, const void* data) {
    DeviceChangeNotice notice;
    notice.eventType = static_cast<uint32_t>(eventType);
    if (data == nullptr || (eventType & kDeviceEventFlag) == 0) return notice;
    notice.hasData = true;
    DEV_BROADCAST_HDR header;
    std::memcpy(&header, data, sizeof header);
    if (header.dbch_size < sizeof header) return notice;
    notice.deviceType = header.dbch_devicetype;
    if (notice.deviceType != NOTICE_DEVICE_TYPE_PORT || header.dbch_size <= kPortNameOffset) return notice;
    const auto* port = static_cast<const DEV_BROADCAST_PORT_A*>(data);
    const size_t room = header.dbch_size - kPortNameOffset;
    const char* name = port->dbcp_name;
    const auto* end = static_cast<const char*>(std::memchr(name, '\0', room));
    notice.portName.assign(name, end != nullptr ? static_cast<size_t>(end - name) : room);
    return notice;
}

}  // namespace tolvane

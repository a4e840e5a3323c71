// WM_DEVICECHANGE as the dialog receives it: the event in wParam and, for device events, a
// DEV_BROADCAST_HDR in lParam; for a port, a DEV_BROADCAST_PORT_A whose name follows the three
// 32-bit fields dbcp_size, dbcp_devicetype and dbcp_reserved.
#pragma once

#include <cstdint>

#include "discovery/device_change.h"

namespace tolvane {

// The notice as the dialog's logic judges it. The record is read only for device events (bit
// 15 of the event set: arrival, query-remove, removal and the like), whose lParam the system
// defines as a record, and never beyond the size the record gives for itself: a record too
// short for its header has no device type, and a port name missing its NUL ends where the
// record does.
DeviceChangeNotice ReadDeviceChange(uintptr_t eventType, const void* data);

}  // namespace tolvane

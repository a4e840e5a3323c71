// Port arrival and removal notices, as the system reports them to the dialog.
#pragma once

#include <cstdint>
#include <string>

namespace tolvane {

// The events and device type of WM_DEVICECHANGE under names of our own (the SDK's are macros);
// app/win32 asserts that each equals the SDK's value.
inline constexpr uint32_t NOTICE_DEVICE_ARRIVAL = 0x8000;
inline constexpr uint32_t NOTICE_DEVICE_QUERY_REMOVE = 0x8001;
inline constexpr uint32_t NOTICE_DEVICE_REMOVE_COMPLETE = 0x8004;
inline constexpr uint32_t NOTICE_DEVICE_TYPE_PORT = 3;

// A notice's event and, when it carries data, the device type and the port name as given
// ("COM3", "\\.\COM12").
struct DeviceChangeNotice {
    uint32_t eventType = 0;
    bool hasData = false;
    uint32_t deviceType = 0;
    std::string portName;
};

}  // namespace tolvane

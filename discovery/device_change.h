// Port arrival and removal notices, as the system reports them to the dialog.
#pragma once

#include <cstdint>
#include <string>

namespace tolvane {

inline constexpr uint32_t DBT_DEVICEARRIVAL = 0x8000;
inline constexpr uint32_t DBT_DEVICEQUERYREMOVE = 0x8001;
inline constexpr uint32_t DBT_DEVICEREMOVECOMPLETE = 0x8004;
inline constexpr uint32_t DBT_DEVTYP_PORT = 3;

// A notice's event and, when it carries data, the device type and the port name as given
// ("COM3", "\\.\COM12").
struct DeviceChangeNotice {
    uint32_t eventType = 0;
    bool hasData = false;
    uint32_t deviceType = 0;
    std::string portName;
};

}  // namespace tolvane

// The system's serial ports on Windows, read through SetupAPI as the port enumeration sees
// them.
//
// | Request                       | Windows call                                              |
// |-------------------------------|-----------------------------------------------------------|
// | OpenClass(ComPortInterface)   | SetupDiGetClassDevsA(GUID_DEVINTERFACE_COMPORT, NULL,     |
// |                               |   NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)            |
// | OpenClass(PortsSetupClass)    | SetupDiGetClassDevsA(GUID_DEVCLASS_PORTS, NULL, NULL,     |
// |                               |   DIGCF_PRESENT)                                          |
// | FetchDevice(i)                | SetupDiEnumDeviceInfo(set, i, &data), data zeroed with    |
// |                               |   cbSize 32; ERROR_NO_MORE_ITEMS ends the walk            |
// | ReadProperty(FriendlyName)    | SetupDiGetDeviceRegistryPropertyA(set, &data,             |
// |                               |   SPDRP_FRIENDLYNAME, &type, buffer, capacity, &size)     |
// | ReadProperty(Service)         | the same with SPDRP_SERVICE                               |
// | ReadProperty(PortName)        | SetupDiGetCustomDevicePropertyA(set, &data, "PortName",   |
// |                               |   0, &type, buffer, capacity, &size)                      |
// | CloseClass()                  | SetupDiDestroyDeviceInfoList(set)                         |
//
// The caller's buffer (1024 bytes in the enumeration) is handed to the system as it is; a
// value that does not fit fails to read.
#pragma once

#include <cstdint>
#include <memory>

#include "discovery/win32/port_enumeration.h"

namespace tolvane {

struct Win32DeviceCalls;

class SetupApiPortSource : public PortDeviceSource {
public:
    SetupApiPortSource();
    explicit SetupApiPortSource(const Win32DeviceCalls& calls);
    ~SetupApiPortSource() override;
    SetupApiPortSource(const SetupApiPortSource&) = delete;
    SetupApiPortSource& operator=(const SetupApiPortSource&) = delete;

    bool OpenClass(PortClass portClass) override;
    Fetch FetchDevice(uint32_t index) override;
    bool ReadProperty(PortProperty property, uint32_t& type, uint8_t* buffer, uint32_t capacity,
                      uint32_t& size) override;
    void CloseClass() override;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace tolvane

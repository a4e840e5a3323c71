#include "discovery/win32/setupapi_port_source.h"

#include <algorithm>

#include "discovery/win32/win32_device_calls.h"

namespace tolvane {

struct SetupApiPortSource::State {
    Win32DeviceCalls calls;
    HDEVINFO set = INVALID_HANDLE_VALUE;
    SP_DEVINFO_DATA device{};
    bool hasDevice = false;
};

SetupApiPortSource::SetupApiPortSource() : SetupApiPortSource(Win32DeviceCalls::System()) {}

SetupApiPortSource::SetupApiPortSource(const Win32DeviceCalls& calls) : m_state(std::make_unique<State>()) {
    m_state->calls = calls;
}

SetupApiPortSource::~SetupApiPortSource() { CloseClass(); }

bool SetupApiPortSource::OpenClass(PortClass portClass) {
    CloseClass();
    const bool byInterface = portClass == PortClass::ComPortInterface;
    const GUID& guid = byInterface ? GUID_COMPORT_INTERFACE : GUID_PORTS_SETUP_CLASS;
    const DWORD flags = byInterface ? DIGCF_PRESENT | DIGCF_DEVICEINTERFACE : DIGCF_PRESENT;
    m_state->set = m_state->calls.getClassDevs(&guid, nullptr, nullptr, flags);
    return m_state->set != INVALID_HANDLE_VALUE;
}

PortDeviceSource::Fetch SetupApiPortSource::FetchDevice(uint32_t index) {
    State& s = *m_state;
    s.hasDevice = false;
    if (s.set == INVALID_HANDLE_VALUE) return Fetch::Failed;
    s.device = SP_DEVINFO_DATA{};
    s.device.cbSize = sizeof(SP_DEVINFO_DATA);
    if (!s.calls.enumDeviceInfo(s.set, index, &s.device)) {
        return GetLastError() == ERROR_NO_MORE_ITEMS ? Fetch::NoMoreItems : Fetch::Failed;
    }
    s.hasDevice = true;
    return Fetch::Device;
}

bool SetupApiPortSource::ReadProperty(PortProperty property, uint32_t& type, uint8_t* buffer, uint32_t capacity,
                                      uint32_t& size) {
    State& s = *m_state;
    if (!s.hasDevice || buffer == nullptr) return false;
    DWORD valueType = 0;
    DWORD required = 0;
    BOOL read = FALSE;
    switch (property) {
    case PortProperty::FriendlyName:
    case PortProperty::Service: {
        const DWORD which = property == PortProperty::FriendlyName ? SPDRP_FRIENDLYNAME : SPDRP_SERVICE;
        read = s.calls.getRegistryProperty(s.set, &s.device, which, &valueType, buffer, capacity, &required);
        break;
    }
    case PortProperty::PortName:
        if (s.calls.getCustomProperty == nullptr) return false;
        read = s.calls.getCustomProperty(s.set, &s.device, "PortName", 0, &valueType, buffer, capacity, &required);
        break;
    }
    if (!read) return false;
    type = valueType;
    // A size beyond the buffer cannot be true of a read that succeeded; never believe more
    // than the buffer holds.
    size = std::min<uint32_t>(required, capacity);
    return true;
}

void SetupApiPortSource::CloseClass() {
    State& s = *m_state;
    s.hasDevice = false;
    if (s.set != INVALID_HANDLE_VALUE) s.calls.destroyDeviceInfoList(s.set);
    s.set = INVALID_HANDLE_VALUE;
}

}  // namespace tolvane

#include "discovery/win32/win32_usb_host_source.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "discovery/win32/setupapi_answers.h"
#include "discovery/win32/win32_device_calls.h"

#include <windows.h>
#include <winioctl.h>
#include <usbioctl.h>

static_assert(tolvane::USB_QUERY_HCD_DRIVERKEY_NAME == IOCTL_GET_HCD_DRIVERKEY_NAME);
static_assert(tolvane::USB_QUERY_ROOT_HUB_NAME == IOCTL_USB_GET_ROOT_HUB_NAME);
static_assert(tolvane::USB_QUERY_NODE_INFORMATION == IOCTL_USB_GET_NODE_INFORMATION);
static_assert(tolvane::USB_QUERY_CONNECTION_INFORMATION_EX == IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX);
static_assert(tolvane::USB_QUERY_CONNECTION_INFORMATION == IOCTL_USB_GET_NODE_CONNECTION_INFORMATION);
static_assert(tolvane::USB_QUERY_CONNECTION_DRIVERKEY_NAME == IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME);
static_assert(tolvane::USB_QUERY_CONNECTION_NAME == IOCTL_USB_GET_NODE_CONNECTION_NAME);
static_assert(tolvane::USB_QUERY_DESCRIPTOR_FROM_CONNECTION == IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION);

namespace tolvane {

static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == INTERFACE_DETAIL_FIXED_SIZE);
static_assert(sizeof(SP_DEVINFO_DATA) == 32);

namespace {

// Sizes the system reports for a property or a detail; anything beyond this is not believed.
constexpr DWORD kAnswerLimit = 64 * 1024;

SP_DEVINFO_DATA FreshDeviceInfo() {
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(SP_DEVINFO_DATA);
    return device;
}

// A registry property of any type, asked first for its size and then read whole.
std::optional<std::string> RegistryProperty(const Win32DeviceCalls& calls, HDEVINFO set, SP_DEVINFO_DATA& device,
                                            DWORD property) {
    DWORD required = 0;
    const BOOL sized = calls.getRegistryProperty(set, &device, property, nullptr, nullptr, 0, &required);
    if (required == 0) return std::nullopt;
    if (sized && GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
    if (required > kAnswerLimit) return std::nullopt;
    std::vector<uint8_t> value(required, 0);
    if (!calls.getRegistryProperty(set, &device, property, nullptr, value.data(), required, nullptr)) {
        return std::nullopt;
    }
    return RegistryPropertyText(value.data(), value.size());
}

// The device path of interface `index` of the set's class `guid`.
std::optional<std::string> InterfacePath(const Win32DeviceCalls& calls, HDEVINFO set, const GUID& guid, DWORD index) {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(SP_DEVICE_INTERFACE_DATA);
    if (!calls.enumDeviceInterfaces(set, nullptr, &guid, index, &data)) return std::nullopt;
    DWORD required = 0;
    if (!calls.getInterfaceDetail(set, &data, nullptr, 0, &required, nullptr) &&
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        return std::nullopt;
    }
    if (required > kAnswerLimit) return std::nullopt;
    // Never smaller than the fixed part, which cbSize is written into.
    const DWORD size = std::max<DWORD>(required, INTERFACE_DETAIL_FIXED_SIZE);
    std::vector<uint8_t> detail(size, 0);
    const DWORD fixedSize = INTERFACE_DETAIL_FIXED_SIZE;
    std::memcpy(detail.data(), &fixedSize, sizeof fixedSize);
    if (!calls.getInterfaceDetail(set, &data, reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(detail.data()), size,
                                  nullptr, nullptr)) {
        return std::nullopt;
    }
    return InterfaceDetailPath(detail.data(), detail.size());
}

}  // namespace

struct Win32UsbHostSource::State {
    Win32DeviceCalls calls;
    HDEVINFO controllers = INVALID_HANDLE_VALUE;
    HDEVINFO interfaces = INVALID_HANDLE_VALUE;

    void Destroy(HDEVINFO& set) {
        if (set != INVALID_HANDLE_VALUE) calls.destroyDeviceInfoList(set);
        set = INVALID_HANDLE_VALUE;
    }
};

Win32UsbHostSource::Win32UsbHostSource() : Win32UsbHostSource(Win32DeviceCalls::System()) {}

Win32UsbHostSource::Win32UsbHostSource(const Win32DeviceCalls& calls) : m_state(std::make_unique<State>()) {
    m_state->calls = calls;
}

Win32UsbHostSource::~Win32UsbHostSource() {
    m_state->Destroy(m_state->controllers);
    m_state->Destroy(m_state->interfaces);
}

std::optional<std::string> Win32UsbHostSource::HostControllerPath(uint32_t index) {
    State& s = *m_state;
    if (index == 0) {
        s.Destroy(s.controllers);
        s.controllers = s.calls.getClassDevs(&GUID_USB_HOST_CONTROLLER_INTERFACE, nullptr, nullptr,
                                             DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    }
    if (s.controllers == INVALID_HANDLE_VALUE) return std::nullopt;
    SP_DEVINFO_DATA device = FreshDeviceInfo();
    std::optional<std::string> path;
    if (s.calls.enumDeviceInfo(s.controllers, index, &device)) {
        path = InterfacePath(s.calls, s.controllers, GUID_USB_HOST_CONTROLLER_INTERFACE, index);
    }
    // The first failure ends the walk of the controllers.
    if (!path) s.Destroy(s.controllers);
    return path;
}

bool Win32UsbHostSource::OpenUsbDeviceInterfaces() {
    State& s = *m_state;
    s.Destroy(s.interfaces);
    s.interfaces =
        s.calls.getClassDevs(&GUID_USB_DEVICE_INTERFACE, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    return s.interfaces != INVALID_HANDLE_VALUE;
}

UsbHostSource::Fetch Win32UsbHostSource::UsbDeviceInterface(uint32_t index, UsbInterfaceDevice& device) {
    State& s = *m_state;
    if (s.interfaces == INVALID_HANDLE_VALUE) return Fetch::NoMoreItems;
    SP_DEVINFO_DATA info = FreshDeviceInfo();
    if (!s.calls.enumDeviceInfo(s.interfaces, index, &info)) {
        return GetLastError() == ERROR_NO_MORE_ITEMS ? Fetch::NoMoreItems : Fetch::Failed;
    }
    device.friendlyName = RegistryProperty(s.calls, s.interfaces, info, SPDRP_FRIENDLYNAME);
    device.deviceDescription = RegistryProperty(s.calls, s.interfaces, info, SPDRP_DEVICEDESC);
    device.driverKey = RegistryProperty(s.calls, s.interfaces, info, SPDRP_DRIVER);
    // Without a description or driver key the snapshot ends here: the interface is not asked.
    if (device.deviceDescription && device.driverKey) {
        device.devicePath = InterfacePath(s.calls, s.interfaces, GUID_USB_DEVICE_INTERFACE, index);
    }
    return Fetch::Item;
}

void Win32UsbHostSource::CloseUsbDeviceInterfaces() { m_state->Destroy(m_state->interfaces); }

std::optional<UsbHandle> Win32UsbHostSource::OpenDevice(const std::string& path) {
    const HANDLE handle =
        m_state->calls.createFile(path.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
    return reinterpret_cast<UsbHandle>(handle);
}

void Win32UsbHostSource::CloseDevice(UsbHandle handle) { m_state->calls.closeHandle(reinterpret_cast<HANDLE>(handle)); }

bool Win32UsbHostSource::DeviceIoControl(UsbHandle handle, uint32_t code, uint8_t* buffer, uint32_t inSize,
                                         uint32_t outSize, uint32_t& returned) {
    DWORD bytes = 0;
    const BOOL done =
        m_state->calls.deviceIoControl(reinterpret_cast<HANDLE>(handle), code, inSize != 0 ? buffer : nullptr, inSize,
                                       buffer, outSize, &bytes, nullptr);
    returned = bytes;
    return done != FALSE;
}

}  // namespace tolvane

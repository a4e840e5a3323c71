// The USB host controllers, hubs and devices on Windows: SetupAPI lists the controllers and
// the USB device interfaces, and the controllers and hubs answer their I/O controls
// themselves, in the very records the tree walk reads.
//
// | Request                      | Windows calls                                              |
// |------------------------------|------------------------------------------------------------|
// | HostControllerPath(i)        | index 0 opens SetupDiGetClassDevsA(GUID_DEVINTERFACE_USB_-  |
// |                              |   HOST_CONTROLLER, NULL, NULL, DIGCF_PRESENT |              |
// |                              |   DIGCF_DEVICEINTERFACE); then SetupDiEnumDeviceInfo(i),   |
// |                              |   SetupDiEnumDeviceInterfaces(set, NULL, guid, i),         |
// |                              |   SetupDiGetDeviceInterfaceDetailA for the size, then into |
// |                              |   a buffer of that size with cbSize 8: the DevicePath. The |
// |                              |   first failure destroys the set and answers nothing       |
// | OpenUsbDeviceInterfaces()    | SetupDiGetClassDevsA(GUID_DEVINTERFACE_USB_DEVICE, NULL,   |
// |                              |   NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)             |
// | UsbDeviceInterface(i)        | SetupDiEnumDeviceInfo(i) (ERROR_NO_MORE_ITEMS: the end);   |
// |                              |   SPDRP_FRIENDLYNAME, SPDRP_DEVICEDESC, SPDRP_DRIVER, each |
// |                              |   asked for its size, then read; with description and      |
// |                              |   driver key, the interface i and its detail as above      |
// | CloseUsbDeviceInterfaces()   | SetupDiDestroyDeviceInfoList                               |
// | OpenDevice(path)             | CreateFileA(path, GENERIC_WRITE, FILE_SHARE_WRITE, NULL,   |
// |                              |   OPEN_EXISTING, 0, NULL)                                  |
// | CloseDevice(handle)          | CloseHandle                                                |
// | DeviceIoControl(...)         | DeviceIoControl(handle, code, buffer or NULL without       |
// |                              |   input, inSize, buffer, outSize, &returned, NULL)         |
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "discovery/win32/usb_source.h"

namespace tolvane {

struct Win32DeviceCalls;

class Win32UsbHostSource : public UsbHostSource {
public:
    Win32UsbHostSource();
    explicit Win32UsbHostSource(const Win32DeviceCalls& calls);
    ~Win32UsbHostSource() override;
    Win32UsbHostSource(const Win32UsbHostSource&) = delete;
    Win32UsbHostSource& operator=(const Win32UsbHostSource&) = delete;

    std::optional<std::string> HostControllerPath(uint32_t index) override;
    bool OpenUsbDeviceInterfaces() override;
    Fetch UsbDeviceInterface(uint32_t index, UsbInterfaceDevice& device) override;
    void CloseUsbDeviceInterfaces() override;
    std::optional<UsbHandle> OpenDevice(const std::string& path) override;
    void CloseDevice(UsbHandle handle) override;
    bool DeviceIoControl(UsbHandle handle, uint32_t code, uint8_t* buffer, uint32_t inSize, uint32_t outSize,
                         uint32_t& returned) override;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace tolvane

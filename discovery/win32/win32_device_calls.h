// The Windows calls device discovery makes, gathered in one table so that the SetupAPI and USB
// sources can be run against recorded answers as well as against the system. Windows only.
#pragma once

#include <windows.h>
#include <setupapi.h>

namespace tolvane {

struct Win32DeviceCalls {
    decltype(&::SetupDiGetClassDevsA) getClassDevs = nullptr;
    decltype(&::SetupDiEnumDeviceInfo) enumDeviceInfo = nullptr;
    decltype(&::SetupDiGetDeviceRegistryPropertyA) getRegistryProperty = nullptr;
    // Looked up when the program runs: Wine does not provide it. Without it the "PortName"
    // read fails, and the port name comes from the friendly name.
    decltype(&::SetupDiGetCustomDevicePropertyA) getCustomProperty = nullptr;
    decltype(&::SetupDiEnumDeviceInterfaces) enumDeviceInterfaces = nullptr;
    decltype(&::SetupDiGetDeviceInterfaceDetailA) getInterfaceDetail = nullptr;
    decltype(&::SetupDiDestroyDeviceInfoList) destroyDeviceInfoList = nullptr;
    decltype(&::CreateFileA) createFile = nullptr;
    decltype(&::CloseHandle) closeHandle = nullptr;
    decltype(&::DeviceIoControl) deviceIoControl = nullptr;

    // The system's own functions.
    static const Win32DeviceCalls& System();
};

// The classes discovery walks. Written out here rather than taken from the SDK headers, which
// need INITGUID in exactly one translation unit to define them.
inline constexpr GUID GUID_COMPORT_INTERFACE = {
    0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
inline constexpr GUID GUID_PORTS_SETUP_CLASS = {
    0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
inline constexpr GUID GUID_USB_DEVICE_INTERFACE = {
    0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
inline constexpr GUID GUID_USB_HOST_CONTROLLER_INTERFACE = {
    0x3ABF6F2D, 0x71C4, 0x462A, {0x8A, 0x92, 0x1E, 0x68, 0x61, 0xE6, 0xAF, 0x27}};

}  // namespace tolvane

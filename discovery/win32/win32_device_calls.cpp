#include "discovery/win32/win32_device_calls.h"

namespace tolvane {

namespace {

Win32DeviceCalls LookUpSystemCalls() {
    Win32DeviceCalls calls;
    calls.getClassDevs = &::SetupDiGetClassDevsA;
    calls.enumDeviceInfo = &::SetupDiEnumDeviceInfo;
    calls.getRegistryProperty = &::SetupDiGetDeviceRegistryPropertyA;
    calls.enumDeviceInterfaces = &::SetupDiEnumDeviceInterfaces;
    calls.getInterfaceDetail = &::SetupDiGetDeviceInterfaceDetailA;
    calls.destroyDeviceInfoList = &::SetupDiDestroyDeviceInfoList;
    calls.createFile = &::CreateFileA;
    calls.closeHandle = &::CloseHandle;
    calls.deviceIoControl = &::DeviceIoControl;
    // setupapi.dll is loaded already: the calls above are imported from it.
    if (HMODULE setupApi = GetModuleHandleA("setupapi.dll")) {
        if (FARPROC found = GetProcAddress(setupApi, "SetupDiGetCustomDevicePropertyA")) {
            // Through the generic function pointer type, which converts to any other.
            calls.getCustomProperty =
                reinterpret_cast<decltype(calls.getCustomProperty)>(reinterpret_cast<void (*)()>(found));
        }
    }
    return calls;
}

}  // namespace

const Win32DeviceCalls& Win32DeviceCalls::System() {
    static const Win32DeviceCalls calls = LookUpSystemCalls();
    return calls;
}

}  // namespace tolvane

// The simulated Quarnel device in the port list, for both front ends. tolvane-simdev plays the
// device at the far end of a serial line (a pseudo-terminal; under Wine one linked as
// dosdevices/comN), but nothing tells the system's device lists about it. These two sources
// wrap the system's own and add, for one COM number n, what a real Quarnel debug probe on that
// port would add:
//
//   SimulatedPortSource (app/simulated_port_source.h) the probe's serial port.
//   SimulatedUsbSource  after the system's USB host controllers, one more, whose root hub has
//                       one port with one connected full-speed device: manufacturer string
//                       "Quarnel Pty Ltd", product "Quarnel Debug Probe", and a USB device
//                       interface named "Quarnel Debug Probe (COMn)" with the device's driver
//                       key.
//
// The port list's own logic then walks the simulated hub with the same I/O controls and records
// as a real one, finds the maker's device, ties it to COMn by that name and lists "Quarnel Debug
// Port (COMn)", exactly as for a real probe. It answers from memory and touches no platform.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "app/simulated_port_source.h"
#include "discovery/usb_source.h"

namespace tolvane {

inline constexpr char SIMULATED_PRODUCT[] = "Quarnel Debug Probe";
inline constexpr char SIMULATED_ROOT_HUB[] = "TolvaneSimulatedRootHub";
inline constexpr char SIMULATED_CONTROLLER_KEY[] = "{tolvane-simulated-usb-host}\\0000";
inline constexpr char SIMULATED_DEVICE_KEY[] = "{tolvane-simulated-usb-device}\\0000";

class SimulatedUsbSource : public UsbHostSource {
public:
    SimulatedUsbSource(UsbHostSource& system, int comNumber) : m_system(system), m_comNumber(comNumber) {}

    std::optional<std::string> HostControllerPath(uint32_t index) override;
    bool OpenUsbDeviceInterfaces() override;
    Fetch UsbDeviceInterface(uint32_t index, UsbInterfaceDevice& device) override;
    void CloseUsbDeviceInterfaces() override;
    std::optional<UsbHandle> OpenDevice(const std::string& path) override;
    void CloseDevice(UsbHandle handle) override;
    bool DeviceIoControl(UsbHandle handle, uint32_t code, uint8_t* buffer, uint32_t inSize, uint32_t outSize,
                         uint32_t& returned) override;

private:
    enum class Target { System, Controller, Hub };
    struct Route {
        Target target = Target::System;
        UsbHandle inner = 0;
    };

    bool AnswerController(uint32_t code, uint8_t* buffer, uint32_t outSize, uint32_t& returned) const;
    bool AnswerHub(uint32_t code, uint8_t* buffer, uint32_t inSize, uint32_t outSize, uint32_t& returned) const;

    UsbHostSource& m_system;
    int m_comNumber;
    std::optional<uint32_t> m_systemControllers;  // known once the system's list has ended
    bool m_systemInterfacesOpen = false;
    bool m_interfacesOpen = false;
    std::optional<uint32_t> m_systemInterfaces;
    std::map<UsbHandle, Route> m_handles;
    UsbHandle m_nextHandle = 1;
};

}  // namespace tolvane

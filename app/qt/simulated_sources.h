// The simulated Quarnel device in the port list on Linux. tolvane-simdev serves the device's
// protocol on a pseudo-terminal, which neither sysfs's tty class nor its USB tree lists;
// SimulatedPortSource (app/simulated_port_source.h) adds its serial port, and this source adds,
// for the same COM number n, what a real Quarnel debug probe on that port would add to the USB
// tree:
//
//   SimulatedUsbSource   after the system's USB host controllers, one more, with one root hub
//                        (bus 999; Linux numbers its buses from 1 to 64, so no real bus has
//                        this name) and, on its port 1, one connected full-speed device whose
//                        manufacturer string is "Quarnel Pty Ltd" and whose USB device
//                        interface has the friendly name "Quarnel Debug Probe (COMn)".
//
// The port list's own logic then finds the maker's device, ties it to COMn by that name and
// lists "Quarnel Debug Port (COMn)", exactly as for a real probe. The USB device is answered by
// a SysfsUsbSource reading a small sysfs tree of the same shape as /sys, written to a
// temporary folder that lives as long as the source; so every I/O control is answered by the
// same code, byte for byte, as for real devices.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/simulated_port_source.h"
#include "discovery/usb_source.h"

namespace tolvane {

class SysfsUsbSource;

inline constexpr int SIMULATED_USB_BUS = 999;
inline constexpr char MAKER_PRODUCT[] = "Quarnel Debug Probe";

class SimulatedUsbSource : public UsbHostSource {
public:
    // Writes the simulated device's sysfs tree; throws std::filesystem::filesystem_error when
    // it cannot.
    SimulatedUsbSource(UsbHostSource& system, int comNumber);
    ~SimulatedUsbSource() override;
    SimulatedUsbSource(const SimulatedUsbSource&) = delete;
    SimulatedUsbSource& operator=(const SimulatedUsbSource&) = delete;

    const std::filesystem::path& TreeRoot() const { return m_root; }

    std::optional<std::string> HostControllerPath(uint32_t index) override;
    bool OpenUsbDeviceInterfaces() override;
    Fetch UsbDeviceInterface(uint32_t index, UsbInterfaceDevice& device) override;
    void CloseUsbDeviceInterfaces() override;
    std::optional<UsbHandle> OpenDevice(const std::string& path) override;
    void CloseDevice(UsbHandle handle) override;
    bool DeviceIoControl(UsbHandle handle, uint32_t code, uint8_t* buffer, uint32_t inSize, uint32_t outSize,
                         uint32_t& returned) override;

private:
    struct Route {
        bool simulated = false;
        UsbHandle inner = 0;
    };

    UsbHostSource& m_system;
    int m_comNumber;
    std::filesystem::path m_root;
    std::unique_ptr<SysfsUsbSource> m_simulated;
    std::optional<uint32_t> m_systemControllers;  // known once the system's list has ended
    bool m_systemInterfacesOpen = false;
    bool m_simulatedInterfacesOpen = false;
    std::optional<uint32_t> m_systemInterfaces;
    std::map<UsbHandle, Route> m_handles;
    UsbHandle m_nextHandle = 1;
};

}  // namespace tolvane

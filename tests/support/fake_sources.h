// Device sources for the discovery logic that answer from tables set up by each test: ports
// with property values, and a USB bus whose I/O controls are answered with the platform's
// records, including answers no well-behaved stack gives.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "discovery/win32/port_enumeration.h"
#include "discovery/win32/usb_source.h"

namespace tolvane::testing {

struct FakePortDevice {
    std::optional<std::string> friendlyName;
    std::optional<std::string> service;
    std::optional<std::string> portName;
    uint32_t portNameType = PROPERTY_TYPE_STRING;
};

class FakePortSource final : public PortDeviceSource {
public:
    std::vector<FakePortDevice> interfaceClass;  // the COM port interface class
    std::vector<FakePortDevice> setupClass;      // the ports setup class
    bool opens = true;
    std::optional<uint32_t> failAtIndex;  // the walk fails (not "no more items") at this index
    std::vector<PortProperty> readOrder;
    int openCalls = 0;

    bool OpenClass(PortClass portClass) override;
    Fetch FetchDevice(uint32_t index) override;
    bool ReadProperty(PortProperty property, uint32_t& type, uint8_t* buffer, uint32_t capacity,
                      uint32_t& size) override;
    void CloseClass() override { m_current = nullptr; }

private:
    const std::vector<FakePortDevice>* m_current = nullptr;
    const FakePortDevice* m_device = nullptr;
};

// One hub port of the fake bus.
struct FakeUsbPort {
    uint32_t status = 0;  // connection status
    bool isHub = false;
    bool lowSpeed = false;
    std::string hubName;    // the downstream hub, for a hub port
    std::string driverKey;  // empty: the query fails
    std::vector<uint8_t> deviceDescriptor = std::vector<uint8_t>(18, 0);
    std::vector<uint8_t> configuration;  // empty: the query fails
    // String descriptors by (index, language), exactly as the device returns them.
    std::map<std::pair<uint8_t, uint16_t>, std::vector<uint8_t>> strings;
    bool exQueryFails = false;
    bool legacyQueryFails = false;
};

struct FakeUsbHub {
    std::vector<FakeUsbPort> ports;
    bool opens = true;
};

struct FakeUsbController {
    std::string driverKey;
    std::string rootHubName;  // empty: the query fails
    bool opens = true;
};

class FakeUsbSource final : public UsbHostSource {
public:
    std::vector<FakeUsbController> controllers;
    std::map<std::string, FakeUsbHub> hubs;                     // by hub name
    std::vector<std::optional<UsbInterfaceDevice>> interfaces;  // nothing: that index fails
    bool interfacesOpen = false;
    int openHandles = 0;

    std::optional<std::string> HostControllerPath(uint32_t index) override;
    bool OpenUsbDeviceInterfaces() override;
    Fetch UsbDeviceInterface(uint32_t index, UsbInterfaceDevice& device) override;
    void CloseUsbDeviceInterfaces() override { interfacesOpen = false; }
    std::optional<UsbHandle> OpenDevice(const std::string& path) override;
    void CloseDevice(UsbHandle handle) override;
    bool DeviceIoControl(UsbHandle handle, uint32_t code, uint8_t* buffer, uint32_t inSize, uint32_t outSize,
                         uint32_t& returned) override;

private:
    bool AnswerController(const FakeUsbController& controller, uint32_t code, uint8_t* buffer, uint32_t outSize,
                          uint32_t& returned);
    bool AnswerHub(const FakeUsbHub& hub, uint32_t code, uint8_t* buffer, uint32_t outSize, uint32_t& returned);

    std::map<UsbHandle, std::string> m_handles;  // "hc:<index>" or a hub name
    UsbHandle m_nextHandle = 100;
};

// Building blocks for fake devices.
std::vector<uint8_t> DeviceDescriptor(uint16_t vendor, uint16_t product, uint8_t iManufacturer, uint8_t iProduct);
std::vector<uint8_t> ConfigurationDescriptor();
std::vector<uint8_t> StringDescriptor(const std::u16string& text);
std::vector<uint8_t> LanguageTable(const std::vector<uint16_t>& languages);

// A connected device with manufacturer (index 1) and product (index 2) strings in English.
FakeUsbPort ConnectedDevice(const std::string& driverKey, const std::u16string& manufacturer,
                            const std::u16string& product, uint16_t vendor = 0x1234, uint16_t product_id = 0x5678);
// A connected hub port leading to hub `hubName`.
FakeUsbPort HubPort(const std::string& driverKey, const std::string& hubName);

UsbInterfaceDevice InterfaceDevice(const std::string& driverKey, std::optional<std::string> friendlyName,
                                   const std::string& description = "USB Serial Device");

}  // namespace tolvane::testing

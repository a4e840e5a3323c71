#include "app/simulated_port_source.h"

namespace tolvane {

namespace {
constexpr char kManufacturer[] = "Quarnel Pty Ltd";
// pid.codes' vendor ID with its product ID set aside for testing.
constexpr uint16_t kVendorId = 0x1209;
constexpr uint16_t kProductId = 0x0001;
}  // namespace

std::string SimulatedPortFriendlyName(int comNumber) {
    return "Simulated Quarnel device (COM" + std::to_string(comNumber) + ")";
}

PortScan SimulatedPortSource::ListPorts() {
    PortScan scan = m_system.ListPorts();
    // A system that could not be asked at all leaves the simulated port alone, and complete.
    if (scan.ports.empty()) scan.complete = true;
    SystemPort port;
    port.node = "COM" + std::to_string(m_comNumber);
    port.friendlyName = SimulatedPortFriendlyName(m_comNumber);
    port.service = "Serial";
    port.comNumber = m_comNumber;
    UsbPortPlace place;
    place.vendorId = kVendorId;
    place.productId = kProductId;
    place.manufacturer = kManufacturer;
    place.product = SIMULATED_PRODUCT;
    port.usb = std::move(place);
    scan.ports.push_back(std::move(port));
    return scan;
}

}  // namespace tolvane

/*
 * Lengthens the system's USB enumeration by one simulated bus and routes later calls to the source
 * that owns the device. The constructor writes a small sysfs tree and only then creates a
 * SysfsUsbSource over it; the destructor deletes the tree. Both lists ask the system first,
 * remember the index at which it ran out, and pass later indexes to the simulated source with that
 * count subtracted. Opened devices get handles from a private counter, mapped to a source and its
 * inner handle.
 */
#include "app/qt/simulated_sources.h"

#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

#include "discovery/linux/sysfs_usb.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

constexpr char kSimulatedManufacturer[] = "Quarnel Pty Ltd";
// pid.codes' vendor ID with its product ID set aside for testing.
constexpr uint16_t kSimulatedVendorId = 0x1209;
// WriteTree spells this ID and the vendor's again as text in idVendor and idProduct, so the
// constants and those files must change together.
constexpr uint16_t kSimulatedProductId = 0x0001;

std::string ComName(int comNumber) { return "COM" + std::to_string(comNumber); }

const std::string& BusName() {
    static const std::string name = "usb" + std::to_string(SIMULATED_USB_BUS);
    return name;
}

const std::string& DeviceName() {
    static const std::string name = std::to_string(SIMULATED_USB_BUS) + "-1";
    return name;
}

// True for the paths of the simulated bus: its controller, its root hub, and any hub below.
bool IsSimulatedPath(const std::string& path) {
    // The hyphen in the last test ends the bus number: 999-1 matches after this prefix, while a
    // device on a bus such as 9991 would not.
    const std::string hub = "\\\\.\\";
    return path == "hc:" + BusName() || path == hub + BusName() ||
           path.rfind(hub + std::to_string(SIMULATED_USB_BUS) + "-", 0) == 0;
}

// The stream is tested once, after close, so a failed open, write or final flush all end in the
// same throw.
void WriteFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw fs::filesystem_error("cannot write", path, std::make_error_code(std::errc::io_error));
}

// Low byte first, as USB descriptors require: 0x1209 goes in as 09 12.
void Put16(std::string& bytes, uint16_t value) {
    bytes.push_back(static_cast<char>(value & 0xFF));
    bytes.push_back(static_cast<char>(value >> 8));
}

// The device descriptor, then one configuration with one vendor-specific interface.
std::string DescriptorBytes() {
    std::string bytes;
    const auto put = [&](std::initializer_list<int> values) {
        for (int value : values) bytes.push_back(static_cast<char>(value));
    };
    put({18, 1});                   // bLength, DEVICE
    Put16(bytes, 0x0200);           // bcdUSB
    put({0, 0, 0, 64});             // class, subclass, protocol (per interface), bMaxPacketSize0
    Put16(bytes, kSimulatedVendorId);
    Put16(bytes, kSimulatedProductId);
    Put16(bytes, 0x0100);           // bcdDevice
    // The serial number index is 0, meaning no such string, and WriteTree accordingly writes no
    // serial file.
    put({1, 2, 0, 1});              // iManufacturer, iProduct, iSerialNumber, bNumConfigurations
    put({9, 2});                    // bLength, CONFIGURATION
    Put16(bytes, 18);               // wTotalLength: this descriptor and the interface's
    put({1, 1, 0, 0x80, 50});       // bNumInterfaces, bConfigurationValue, iConfiguration, attributes, 100 mA
    put({9, 4, 0, 0, 0, 0xFF, 0, 0, 0});  // INTERFACE 0, no endpoints, vendor-specific
    return bytes;
}

// <root>/devices/tolvane-simulated/usb999/999-1 and the bus/usb/devices links to both devices.
void WriteTree(const fs::path& root) {
    const fs::path bus = root / "devices" / "tolvane-simulated" / BusName();
    const fs::path device = bus / DeviceName();
    fs::create_directories(device);
    WriteFile(bus / "maxchild", "1\n");
    WriteFile(bus / "bDeviceClass", "09\n");
    WriteFile(bus / "product", "Simulated USB host controller\n");
    WriteFile(device / "descriptors", DescriptorBytes());
    WriteFile(device / "manufacturer", std::string(kSimulatedManufacturer) + "\n");
    WriteFile(device / "product", std::string(MAKER_PRODUCT) + "\n");
    WriteFile(device / "bConfigurationValue", "1\n");
    // The kernel pads this number to two columns, so the leading space belongs to the format.
    WriteFile(device / "bNumInterfaces", " 1\n");
    WriteFile(device / "bDeviceClass", "00\n");
    WriteFile(device / "maxchild", "0\n");
    WriteFile(device / "speed", "12\n");
    WriteFile(device / "devnum", "2\n");
    WriteFile(device / "idVendor", "1209\n");
    WriteFile(device / "idProduct", "0001\n");
    const fs::path links = root / "bus" / "usb" / "devices";
    fs::create_directories(links);
    // A relative target is resolved from the link's own folder: three steps up from
    // bus/usb/devices is the root, so the links hold wherever the temporary folder lies.
    fs::create_directory_symlink(fs::path("../../../devices/tolvane-simulated") / BusName(), links / BusName());
    fs::create_directory_symlink(fs::path("../../../devices/tolvane-simulated") / BusName() / DeviceName(),
                                 links / DeviceName());
}

fs::path MakeTemporaryFolder() {
    std::string pattern = (fs::temp_directory_path() / "tolvane-simulated-usb.XXXXXX").string();
    // mkdtemp overwrites the six X's in place, so it gets a writable, NUL-terminated copy; pattern
    // stays unchanged for the error.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        throw fs::filesystem_error("cannot create a temporary folder", pattern,
                                   std::error_code(errno, std::generic_category()));
    }
    return fs::path(name.data());
}

}  // namespace

// --- SimulatedUsbSource

SimulatedUsbSource::SimulatedUsbSource(UsbHostSource& system, int comNumber)
    : m_system(system), m_comNumber(comNumber), m_root(MakeTemporaryFolder()) {
    try {
        WriteTree(m_root);
    } catch (...) {
        // The destructor does not run for a constructor that throws, so the partly written tree is
        // removed here. The error_code overload keeps a failed removal from replacing the original
        // exception.
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
        throw;
    }
    m_simulated = std::make_unique<SysfsUsbSource>(m_root.string());
}

SimulatedUsbSource::~SimulatedUsbSource() {
    std::error_code ignored;
    fs::remove_all(m_root, ignored);
}

// Callers must count up from 0, since the first index the system refuses is taken as its length.
// With two system controllers, 0 and 1 come from the system; 2 sets the count to 2 and becomes
// simulated index 0. Asking for index 0 forgets the count, so a new walk measures the system's
// list again.
std::optional<std::string> SimulatedUsbSource::HostControllerPath(uint32_t index) {
    if (index == 0) m_systemControllers.reset();
    if (!m_systemControllers || index < *m_systemControllers) {
        if (auto path = m_system.HostControllerPath(index)) return path;
        m_systemControllers = index;
    }
    return m_simulated->HostControllerPath(index - *m_systemControllers);
}

bool SimulatedUsbSource::OpenUsbDeviceInterfaces() {
    CloseUsbDeviceInterfaces();
    m_systemInterfacesOpen = m_system.OpenUsbDeviceInterfaces();
    // With no system list the count is 0, so the simulated interfaces start at index 0 and the
    // system is not asked.
    if (!m_systemInterfacesOpen) m_systemInterfaces = 0;
    m_simulatedInterfacesOpen = m_simulated->OpenUsbDeviceInterfaces();
    return m_simulatedInterfacesOpen || m_systemInterfacesOpen;
}

UsbHostSource::Fetch SimulatedUsbSource::UsbDeviceInterface(uint32_t index, UsbInterfaceDevice& device) {
    if (!m_systemInterfaces || index < *m_systemInterfaces) {
        const Fetch fetched = m_system.UsbDeviceInterface(index, device);
        // A failed fetch is handed back just as an item is; only the end of the system's list
        // leads on to the simulated one.
        if (fetched != Fetch::NoMoreItems) return fetched;
        m_systemInterfaces = index;
    }
    if (!m_simulatedInterfacesOpen) return Fetch::NoMoreItems;
    const Fetch fetched = m_simulated->UsbDeviceInterface(index - *m_systemInterfaces, device);
    // The probe's serial interface is COMn: the system names the device after it.
    if (fetched == Fetch::Item) device.friendlyName = std::string(MAKER_PRODUCT) + " (" + ComName(m_comNumber) + ")";
    return fetched;
}

void SimulatedUsbSource::CloseUsbDeviceInterfaces() {
    if (m_systemInterfacesOpen) m_system.CloseUsbDeviceInterfaces();
    m_systemInterfacesOpen = false;
    m_systemInterfaces.reset();
    m_simulatedInterfacesOpen = false;
    m_simulated->CloseUsbDeviceInterfaces();
}

std::optional<UsbHandle> SimulatedUsbSource::OpenDevice(const std::string& path) {
    Route route;
    route.simulated = IsSimulatedPath(path);
    const auto inner = route.simulated ? m_simulated->OpenDevice(path) : m_system.OpenDevice(path);
    if (!inner) return std::nullopt;
    route.inner = *inner;
    // The two sources number their handles independently and may give out the same value, so
    // callers get a number from this counter instead. A failed open uses none up.
    const UsbHandle handle = m_nextHandle++;
    m_handles.emplace(handle, route);
    return handle;
}

void SimulatedUsbSource::CloseDevice(UsbHandle handle) {
    const auto found = m_handles.find(handle);
    if (found == m_handles.end()) return;
    if (found->second.simulated) {
        m_simulated->CloseDevice(found->second.inner);
    } else {
        m_system.CloseDevice(found->second.inner);
    }
    m_handles.erase(found);
}

bool SimulatedUsbSource::DeviceIoControl(UsbHandle handle, uint32_t code, uint8_t* buffer, uint32_t inSize,
                                         uint32_t outSize, uint32_t& returned) {
    // Cleared first, so a call with an unknown handle fails with a count of 0.
    returned = 0;
    const auto found = m_handles.find(handle);
    if (found == m_handles.end()) return false;
    UsbHostSource& target = found->second.simulated ? static_cast<UsbHostSource&>(*m_simulated) : m_system;
    return target.DeviceIoControl(found->second.inner, code, buffer, inSize, outSize, returned);
}

}  // namespace tolvane

#include "discovery/sysfs_ports.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>

#include "discovery/wide_text.h"
#include "serial/com_number.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

constexpr size_t kProductTextMax = 255;
// How far up the tree a search for the USB device or the hardware device goes.
constexpr int kMaxClimb = 16;

std::string Lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return text;
}

// True for the drivers of the serial core's UARTs.
bool IsUartDriver(const std::string& driver) {
    const std::string name = Lowercase(driver);
    return name == "serial8250" || name == "serial" || name.rfind("8250", 0) == 0 ||
           name.find("serial") != std::string::npos || name.find("uart") != std::string::npos;
}

// The parent of `dir` while it stays inside the tree (not above the root).
std::optional<fs::path> ParentInside(const SysfsReader& sysfs, const fs::path& dir) {
    const fs::path parent = dir.parent_path();
    if (parent == dir) return std::nullopt;
    return sysfs.Resolve(parent);
}

// The USB device a tty belongs to: the first directory from `device` upwards with `idVendor`.
std::optional<fs::path> UsbDeviceAbove(const SysfsReader& sysfs, const fs::path& device) {
    std::optional<fs::path> dir = device;
    for (int step = 0; dir && step < kMaxClimb; ++step) {
        if (sysfs.ReadBytes(*dir / "idVendor", 16)) return dir;
        if (sysfs.Relative(*dir) == ".") break;
        dir = ParentInside(sysfs, *dir);
    }
    return std::nullopt;
}

// The driver of the hardware behind a tty's device: the device's own driver, or, for a device
// of the serial core's "serial-base" bus, that of the first device above it on another bus.
std::optional<std::string> DriverOf(const SysfsReader& sysfs, const fs::path& device) {
    std::optional<fs::path> dir = device;
    for (int step = 0; dir && step < kMaxClimb; ++step) {
        if (sysfs.LinkTargetName(*dir / "subsystem") != "serial-base") return sysfs.LinkTargetName(*dir / "driver");
        if (sysfs.Relative(*dir) == ".") break;
        dir = ParentInside(sysfs, *dir);
    }
    return std::nullopt;
}

}  // namespace

SysfsPortSource::SysfsPortSource(std::string sysfsRoot) : m_sysfs(std::move(sysfsRoot)) {}

std::optional<SysfsPortSource::Port> SysfsPortSource::ReadPort(const std::string& name) const {
    const auto number = ComNumberForNode("/dev/" + name);
    if (!number) return std::nullopt;
    const auto tty = m_sysfs.Resolve(m_sysfs.Root() / "class" / "tty" / name);
    if (!tty || !m_sysfs.IsLink(*tty / "device")) return std::nullopt;
    const auto device = m_sysfs.Resolve(*tty / "device");
    if (!device) return std::nullopt;
    const auto type = m_sysfs.ReadText(*tty / "type");
    if (type && ParseWholeNumber(*type, 10, UINT32_MAX) == 0u) return std::nullopt;  // PORT_UNKNOWN

    Port port;
    const std::string com = "COM" + std::to_string(*number);
    port.portName = com;
    const auto usbDevice = UsbDeviceAbove(m_sysfs, *device);
    std::string description = "Communications Port";
    if (usbDevice) {
        const auto product = m_sysfs.ReadText(*usbDevice / "product");
        description = product && !product->empty() ? TruncateNarrow(*product, kProductTextMax) : "USB Serial Device";
    }
    port.friendlyName = description + " (" + name + ") (" + com + ")";
    port.service = DriverOf(m_sysfs, *device);
    if (port.service && !usbDevice && IsUartDriver(*port.service)) port.service = "Serial";
    return port;
}

bool SysfsPortSource::OpenClass(PortClass) {
    CloseClass();
    m_sysfs.Forget();  // a new walk of the ports begins
    const auto names = m_sysfs.List(m_sysfs.Root() / "class" / "tty");
    if (!names) return false;
    for (const std::string& name : *names) {
        if (auto port = ReadPort(name)) m_ports.push_back(std::move(*port));
    }
    m_open = true;
    return true;
}

PortDeviceSource::Fetch SysfsPortSource::FetchDevice(uint32_t index) {
    if (!m_open) return Fetch::Failed;
    if (index >= m_ports.size()) {
        m_current.reset();
        return Fetch::NoMoreItems;
    }
    m_current = index;
    return Fetch::Device;
}

bool SysfsPortSource::ReadProperty(PortProperty property, uint32_t& type, uint8_t* buffer, uint32_t capacity,
                                   uint32_t& size) {
    if (!m_open || !m_current || *m_current >= m_ports.size()) return false;
    const Port& port = m_ports[*m_current];
    const std::string* value = nullptr;
    switch (property) {
        case PortProperty::FriendlyName: value = &port.friendlyName; break;
        case PortProperty::PortName: value = &port.portName; break;
        case PortProperty::Service: value = port.service ? &*port.service : nullptr; break;
    }
    if (value == nullptr) return false;
    const size_t needed = value->size() + 1;  // with its NUL
    if (buffer == nullptr || needed > capacity) return false;
    std::memcpy(buffer, value->c_str(), needed);
    type = PROPERTY_TYPE_STRING;
    size = static_cast<uint32_t>(needed);
    return true;
}

void SysfsPortSource::CloseClass() {
    m_open = false;
    m_ports.clear();
    m_current.reset();
}

}  // namespace tolvane

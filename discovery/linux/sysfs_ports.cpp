#include "discovery/linux/sysfs_ports.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "discovery/wide_text.h"
#include "serial/com_number.h"

namespace tolvane {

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

}  // namespace

SysfsPortSource::SysfsPortSource(std::string sysfsRoot)
    : SysfsPortSource(std::make_shared<const SysfsReader>(std::move(sysfsRoot))) {}

SysfsPortSource::SysfsPortSource(std::shared_ptr<const SysfsReader> sysfs)
    : m_reader(std::move(sysfs)), m_sysfs(*m_reader) {}

void SysfsPortSource::BeginRebuild() {
    m_rebuilding = true;
    m_rebuildPorts.reset();
}

void SysfsPortSource::EndRebuild() {
    m_rebuilding = false;
    m_rebuildPorts.reset();
}

// The USB device a tty belongs to: the first directory from `device` upwards with `idVendor`.
const SysfsNode* SysfsPortSource::UsbDeviceAbove(const SysfsNode* device) {
    const SysfsNode* dir = device;
    for (int step = 0; dir != nullptr && step < kMaxClimb; ++step) {
        DirFacts& facts = m_dirs[dir];
        if (!facts.usb) facts.usb = m_sysfs.IsRegularFile(dir, "idVendor");
        if (*facts.usb) return dir;
        dir = m_sysfs.Parent(dir);
    }
    return nullptr;
}

// The driver of the hardware behind a tty's device: the device's own driver, or, for a device
// of the serial core's "serial-base" bus, that of the first device above it on another bus.
std::optional<std::string> SysfsPortSource::DriverOf(const SysfsNode* device) {
    const SysfsNode* dir = device;
    for (int step = 0; dir != nullptr && step < kMaxClimb; ++step) {
        DirFacts& facts = m_dirs[dir];
        if (!facts.subsystem) facts.subsystem = m_sysfs.LinkTargetName(dir, "subsystem");
        if (*facts.subsystem != "serial-base") {
            if (!facts.driver) facts.driver = m_sysfs.LinkTargetName(dir, "driver");
            return *facts.driver;
        }
        dir = m_sysfs.Parent(dir);
    }
    return std::nullopt;
}

std::optional<SysfsPortSource::Port> SysfsPortSource::ReadPort(const SysfsNode* classDir, std::string_view name) {
    std::string node = "/dev/";
    node.append(name);
    const auto number = ComNumberForNode(node);
    if (!number) return std::nullopt;
    const SysfsNode* tty = m_sysfs.Resolve(classDir, name);
    if (tty == nullptr || !m_sysfs.IsLink(tty, "device")) return std::nullopt;
    const SysfsNode* device = m_sysfs.Resolve(tty, "device");
    if (device == nullptr) return std::nullopt;
    const SysfsNode* usbDevice = UsbDeviceAbove(device);
    if (usbDevice == nullptr) {
        // Only the serial core's UART slots have a type; a tty on USB is never an empty slot.
        const auto type = m_sysfs.ReadText(tty, "type");
        if (type && ParseWholeNumber(*type, 10, UINT32_MAX) == 0u) return std::nullopt;  // PORT_UNKNOWN
    }

    Port port;
    const std::string com = "COM" + std::to_string(*number);
    port.portName = com;
    std::string description = "Communications Port";
    if (usbDevice != nullptr) {
        // The reader reads it once per walk, for all the device's ttys.
        const std::optional<std::string> product = m_sysfs.ReadText(usbDevice, "product");
        description = product && !product->empty() ? TruncateNarrow(*product, kProductTextMax) : "USB Serial Device";
    }
    port.friendlyName = description;
    port.friendlyName.append(" (").append(name).append(") (").append(com).append(")");
    port.service = DriverOf(device);
    if (port.service && usbDevice == nullptr && IsUartDriver(*port.service)) port.service = "Serial";
    return port;
}

bool SysfsPortSource::ReadPorts() {
    m_sysfs.BeginWalk();
    const SysfsNode* classDir = m_sysfs.Resolve(m_sysfs.Root(), "class/tty");
    const std::vector<std::string_view>* names = m_sysfs.List(classDir);
    if (names != nullptr) {
        for (std::string_view name : *names) {
            if (auto port = ReadPort(classDir, name)) m_ports.push_back(std::move(*port));
        }
    }
    // The list holds all the walk found.
    m_dirs.clear();
    m_sysfs.EndWalk();
    return names != nullptr;
}

bool SysfsPortSource::OpenClass(PortClass) {
    CloseClass();
    if (m_rebuilding && m_rebuildPorts) {
        m_ports = *m_rebuildPorts;
    } else {
        if (!ReadPorts()) {
            m_ports.clear();
            return false;
        }
        if (m_rebuilding) m_rebuildPorts = m_ports;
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
    m_dirs.clear();
    m_current.reset();
}

}  // namespace tolvane

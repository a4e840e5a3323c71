#include "discovery/linux/sysfs_port_list.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <vector>

#include "discovery/display_safe.h"
#include "serial/com_number.h"

namespace tolvane {

namespace {

constexpr size_t kTextMax = 255;         // bytes of one text, as the records keep it
constexpr size_t kStringUnitsMax = 126;  // UTF-16 units of one string descriptor
// How far up the tree a search for the USB device or the hardware device goes.
constexpr int kMaxClimb = 16;
constexpr size_t kDescriptorsCap = 128 * 1024;
constexpr uint32_t kMaxPorts = 255;  // a hub descriptor's port count is one byte

// Offsets in the USB device descriptor, and the values that matter here.
constexpr size_t kDeviceDescriptorSize = 18;
constexpr uint8_t kDeviceDescriptorType = 1;
constexpr uint8_t kConfigurationDescriptorType = 2;
constexpr uint8_t kInterfaceDescriptorType = 4;
constexpr size_t kDeviceClass = 4;
constexpr size_t kVendor = 8;
constexpr size_t kProduct = 10;
constexpr size_t kManufacturerIndex = 14;
constexpr size_t kProductIndex = 15;
constexpr size_t kSerialNumberIndex = 16;
constexpr uint8_t kHubClass = 0x09;

uint8_t ByteAt(const std::string& bytes, size_t at) { return static_cast<uint8_t>(bytes[at]); }

bool HoldsDeviceDescriptor(const std::string& bytes) {
    return bytes.size() >= kDeviceDescriptorSize && ByteAt(bytes, 0) == kDeviceDescriptorSize &&
           ByteAt(bytes, 1) == kDeviceDescriptorType;
}

// True when a whole configuration follows the device descriptor: a configuration descriptor
// whose wTotalLength (at least its own 9 bytes) the bytes up to the next configuration
// descriptor hold. Descriptors are stepped by their bLength, as a set's own total cannot be
// trusted.
bool HoldsConfiguration(const std::string& bytes) {
    size_t at = kDeviceDescriptorSize;
    bool found = false;
    size_t begin = 0;
    while (at + 2 <= bytes.size()) {
        const size_t length = ByteAt(bytes, at);
        if (length < 2) break;  // cannot step past it
        if (ByteAt(bytes, at + 1) == kConfigurationDescriptorType) {
            if (found) break;
            found = true;
            begin = at;
        } else if (!found) {
            return false;  // no configuration descriptor where the first set starts
        }
        at += length;
    }
    if (!found) return false;
    const size_t size = std::min(at, bytes.size()) - begin;
    if (size < 9) return false;
    const size_t total = ByteAt(bytes, begin + 2) | (size_t{ByteAt(bytes, begin + 3)} << 8);
    return total >= 9 && size >= total;
}

// True when an interface descriptor of the hub class follows the device descriptor.
bool HasHubInterface(const std::string& bytes) {
    constexpr size_t kInterfaceClass = 5;
    size_t at = kDeviceDescriptorSize;
    while (at + 2 <= bytes.size()) {
        const size_t length = ByteAt(bytes, at);
        if (length < 2) break;
        if (ByteAt(bytes, at + 1) == kInterfaceDescriptorType && length > kInterfaceClass &&
            at + kInterfaceClass < bytes.size() && ByteAt(bytes, at + kInterfaceClass) == kHubClass) {
            return true;
        }
        at += length;
    }
    return false;
}

bool IsRootHubName(std::string_view name) {
    return name.size() > 3 && name.substr(0, 3) == "usb" && std::all_of(name.begin() + 3, name.end(), [](char c) {
               return std::isdigit(static_cast<unsigned char>(c));
           });
}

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

void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The code points of UTF-8 text; a byte that does not start a valid sequence becomes U+FFFD.
std::vector<uint32_t> CodePoints(const std::string& text) {
    std::vector<uint32_t> points;
    points.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
        const uint8_t lead = byte(i);
        size_t length = 0;
        uint32_t cp = 0;
        uint32_t minimum = 0;
        if (lead < 0x80) {
            length = 1;
            cp = lead;
        } else if (lead >= 0xC2 && lead < 0xE0) {
            length = 2;
            cp = lead & 0x1Fu;
            minimum = 0x80;
        } else if (lead >= 0xE0 && lead < 0xF0) {
            length = 3;
            cp = lead & 0x0Fu;
            minimum = 0x800;
        } else if (lead >= 0xF0 && lead < 0xF5) {
            length = 4;
            cp = lead & 0x07u;
            minimum = 0x10000;
        }
        bool valid = length != 0 && i + length <= text.size();
        for (size_t k = 1; valid && k < length; ++k) {
            if ((byte(i + k) & 0xC0) != 0x80) valid = false;
            cp = (cp << 6) | (byte(i + k) & 0x3Fu);
        }
        if (valid && (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000))) valid = false;
        if (!valid) {
            points.push_back(0xFFFD);
            ++i;
            continue;
        }
        points.push_back(cp);
        i += length;
    }
    return points;
}

// UTF-8 text made valid, at most `maxUnits` UTF-16 units of it (a pair is kept whole or not
// at all), then at most kTextMax bytes of whole characters.
std::string BoundedText(const std::string& raw, size_t maxUnits) {
    std::string out;
    size_t units = 0;
    for (uint32_t cp : CodePoints(raw)) {
        units += cp >= 0x10000 ? 2 : 1;
        if (units > maxUnits) break;
        std::string character;
        AppendUtf8(character, cp);
        if (out.size() + character.size() > kTextMax) break;
        out += character;
    }
    return out;
}

// A USB device's text attribute, bounded as its string descriptor is; empty without one.
std::string UsbAttribute(const SysfsReader& sysfs, const SysfsNode* device, std::string_view name) {
    const std::optional<std::string> text = sysfs.ReadText(device, name);
    return text ? UsbStringText(*text) : std::string();
}

}  // namespace

std::string UsbStringText(const std::string& raw) { return DisplaySafe(BoundedText(raw, kStringUnitsMax)); }

bool IsUsbDeviceName(std::string_view name) {
    const size_t dash = name.find('-');
    if (dash == 0 || dash == std::string_view::npos) return false;
    bool digitsBefore = false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (std::isdigit(static_cast<unsigned char>(c))) {
            digitsBefore = true;
        } else if ((c == '-' && i == dash) || (c == '.' && i > dash)) {
            if (!digitsBefore) return false;
            digitsBefore = false;
        } else {
            return false;
        }
    }
    return digitsBefore;
}

SysfsPortList::SysfsPortList(std::string sysfsRoot)
    : SysfsPortList(std::make_shared<const SysfsReader>(std::move(sysfsRoot))) {}

SysfsPortList::SysfsPortList(std::shared_ptr<const SysfsReader> sysfs)
    : m_reader(std::move(sysfs)), m_sysfs(*m_reader) {}

// The USB device a tty belongs to: the first directory from `device` upwards with `idVendor`.
const SysfsNode* SysfsPortList::UsbDeviceAbove(const SysfsNode* device) {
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
std::optional<std::string> SysfsPortList::DriverOf(const SysfsNode* device) {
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

// The ports of `hub` as its hub driver counts them; 0 for a device that is no hub.
uint32_t SysfsPortList::PortCount(const SysfsNode* hub) {
    return std::min(m_sysfs.ReadNumber(hub, "maxchild", 10, UINT32_MAX).value_or(0), kMaxPorts);
}

// A hub the kernel walks below: of the hub class, or with a hub interface and ports; without a
// readable device descriptor, by its attributes alone.
bool SysfsPortList::IsHub(const SysfsNode* device) {
    const std::string bytes = m_sysfs.ReadBytes(device, "descriptors", kDescriptorsCap).value_or("");
    if (!HoldsDeviceDescriptor(bytes)) {
        return m_sysfs.ReadNumber(device, "bDeviceClass", 16, 0xFF) == kHubClass || PortCount(device) > 0;
    }
    if (ByteAt(bytes, kDeviceClass) == kHubClass) return true;
    return HasHubInterface(bytes) && PortCount(device) > 0;
}

// True when `device`, a USB device's directory, is on the bus as the kernel lists it: named
// "<bus>-<port>[.<port>...]", the very directory bus/usb/devices/<name> leads to, on a port
// its hub has, and so on up to the root hub usb<bus>.
bool SysfsPortList::OnTheBus(const SysfsNode* device) {
    const SysfsNode* busDir = m_sysfs.Resolve(m_sysfs.Root(), "bus/usb/devices");
    if (busDir == nullptr) return false;
    const SysfsNode* dir = device;
    std::string name(m_sysfs.Name(device));
    if (!IsUsbDeviceName(name)) return false;
    for (int step = 0; step < kMaxClimb; ++step) {
        if (m_sysfs.Resolve(busDir, name) != dir) return false;
        if (IsRootHubName(name)) return true;
        const size_t split = name.find_last_of(".-");
        const std::string hubName = name[split] == '-' ? "usb" + name.substr(0, split) : name.substr(0, split);
        const auto port = ParseWholeNumber(name.substr(split + 1), 10, kMaxPorts);
        const SysfsNode* hub = m_sysfs.Parent(dir);
        if (!port || hub == nullptr || m_sysfs.Name(hub) != hubName || *port < 1 || *port > PortCount(hub))
            return false;
        if (!IsRootHubName(hubName) && !IsHub(hub)) return false;
        dir = hub;
        name = hubName;
    }
    return false;
}

// What a USB device tells of itself, read once per walk for all its ttys: nothing for a device
// the kernel did not enumerate (no device descriptor and configuration) or that is not on the
// bus. A string is read only where the device descriptor names one.
const std::optional<UsbPortPlace>& SysfsPortList::PlaceOf(const SysfsNode* usbDevice) {
    DirFacts& facts = m_dirs[usbDevice];
    if (facts.place) return *facts.place;
    facts.place.emplace();
    const std::string bytes = m_sysfs.ReadBytes(usbDevice, "descriptors", kDescriptorsCap).value_or("");
    if (!HoldsDeviceDescriptor(bytes) || !HoldsConfiguration(bytes) || !OnTheBus(usbDevice)) return *facts.place;
    UsbPortPlace place;
    place.vendorId = static_cast<uint16_t>(ByteAt(bytes, kVendor) | (ByteAt(bytes, kVendor + 1) << 8));
    place.productId = static_cast<uint16_t>(ByteAt(bytes, kProduct) | (ByteAt(bytes, kProduct + 1) << 8));
    if (ByteAt(bytes, kManufacturerIndex) != 0) place.manufacturer = UsbAttribute(m_sysfs, usbDevice, "manufacturer");
    if (ByteAt(bytes, kProductIndex) != 0) place.product = UsbAttribute(m_sysfs, usbDevice, "product");
    if (ByteAt(bytes, kSerialNumberIndex) != 0) place.serialNumber = UsbAttribute(m_sysfs, usbDevice, "serial");
    place.location = std::string(m_sysfs.Name(usbDevice));
    *facts.place = std::move(place);
    return *facts.place;
}

std::optional<SystemPort> SysfsPortList::ReadPort(const SysfsNode* classDir, std::string_view name) {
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

    SystemPort port;
    port.node = node;
    port.comNumber = *number;
    std::string description = "Communications Port";
    if (usbDevice != nullptr) {
        port.usb = PlaceOf(usbDevice);  // none for a device the kernel has not enumerated
        // The reader reads it once per walk, for all the device's ttys.
        const std::optional<std::string> product = m_sysfs.ReadText(usbDevice, "product");
        description = product && !product->empty() ? DisplaySafe(BoundedText(*product, SIZE_MAX)) : "USB Serial Device";
    }
    port.friendlyName = description;
    port.friendlyName.append(" (").append(name).append(") (COM").append(std::to_string(*number)).append(")");
    port.service = DriverOf(device);
    if (port.service) {
        if (usbDevice == nullptr && IsUartDriver(*port.service)) {
            port.service = "Serial";
        } else {
            port.service = DisplaySafe(*port.service);
        }
    }
    return port;
}

PortScan SysfsPortList::ListPorts() {
    PortScan scan;
    m_sysfs.BeginWalk();
    const SysfsNode* classDir = m_sysfs.Resolve(m_sysfs.Root(), "class/tty");
    const std::vector<std::string_view>* names = m_sysfs.List(classDir);
    if (names != nullptr) {
        for (std::string_view name : *names) {
            if (auto port = ReadPort(classDir, name)) scan.ports.push_back(std::move(*port));
        }
    }
    m_dirs.clear();
    m_sysfs.EndWalk();
    scan.complete = names != nullptr;
    return scan;
}

}  // namespace tolvane

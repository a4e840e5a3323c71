#include "discovery/linux/sysfs_usb.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "discovery/usb_le.h"
#include "discovery/usb_tree.h"
#include "discovery/wide_text.h"
#include "serial/com_number.h"

namespace tolvane {

namespace {

constexpr char kControllerPrefix[] = "hc:";
constexpr char kHubPrefix[] = "\\\\.\\";
constexpr char kDevicePathPrefix[] = "usbdev:";
constexpr size_t kTextMax = 255;
// The device descriptor and then, at most, a full-size configuration set and more.
constexpr size_t kDescriptorsCap = 128 * 1024;
constexpr uint8_t kDeviceDescriptorType = 1;
constexpr uint8_t kConfigurationDescriptorType = 2;
constexpr uint8_t kStringDescriptorType = 3;
constexpr uint8_t kHubDescriptorType = 0x29;
constexpr uint8_t kHubClass = 0x09;
constexpr uint16_t kLanguageEnglishUs = 0x0409;
constexpr size_t kStringUnitsMax = 126;  // bLength 2 + 2 * 126 = 254
constexpr uint32_t kMaxPorts = 255;
// How far up from a tty's directory its interface is looked for.
constexpr int kMaxClimb = 16;

// The attribute files behind SysfsUsbSource's attributes, in their order.
constexpr std::array<const char*, 10> kAttributeFiles = {
    "maxchild", "bDeviceClass", "bConfigurationValue", "speed", "devnum",
    "bmAttributes", "bNumInterfaces", "manufacturer", "product", "serial",
};

bool AllDigits(const std::string& text, size_t begin, size_t end) {
    if (begin >= end || end - begin > 3) return false;
    for (size_t i = begin; i < end; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

// A listing's names; none for a directory that could not be listed.
const std::vector<std::string_view>& NamesOf(const std::vector<std::string_view>* names) {
    static const std::vector<std::string_view> kNone;
    return names != nullptr ? *names : kNone;
}

// "usb<B>".
bool IsRootHubName(const std::string& name) { return name.rfind("usb", 0) == 0 && AllDigits(name, 3, name.size()); }

// "<B>-<p>" or "<B>-<p>.<p>...": digit runs, a dash, then dot-separated digit runs.
bool IsDeviceName(const std::string& name) {
    if (name.size() > 64) return false;
    const size_t dash = name.find('-');
    if (dash == std::string::npos || !AllDigits(name, 0, dash)) return false;
    size_t begin = dash + 1;
    while (true) {
        const size_t dot = name.find('.', begin);
        const size_t end = dot == std::string::npos ? name.size() : dot;
        if (!AllDigits(name, begin, end)) return false;
        if (dot == std::string::npos) return true;
        begin = dot + 1;
    }
}

// The name of the device on `port` of `hub`.
std::string ChildName(const std::string& hub, uint32_t port) {
    if (IsRootHubName(hub)) return hub.substr(3) + "-" + std::to_string(port);
    return hub + "." + std::to_string(port);
}

// UTF-8 text as UTF-16 code units; a byte that does not start a valid sequence becomes U+FFFD.
std::vector<uint16_t> Utf8ToUtf16(const std::string& text) {
    std::vector<uint16_t> units;
    units.reserve(text.size());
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
            units.push_back(0xFFFD);
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            units.push_back(static_cast<uint16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            units.push_back(static_cast<uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            units.push_back(static_cast<uint16_t>(cp));
        }
        i += length;
    }
    return units;
}

// Writes a name record: ActualLength at head - 4, the name and its NUL at head, within outSize.
bool WriteNameRecord(uint8_t* buffer, uint32_t outSize, uint32_t head, const std::string& name,
                     uint32_t& returned) {
    if (outSize < head) return false;
    std::vector<uint16_t> units = Utf8ToUtf16(name);
    units.push_back(0);
    const uint32_t actual = head + static_cast<uint32_t>(units.size()) * 2;
    PutLE32(buffer + head - 4, actual);
    const uint32_t room = std::min(outSize, actual) - head;
    for (uint32_t k = 0; k < room; ++k) {
        const uint16_t unit = units[k / 2];
        buffer[head + k] = static_cast<uint8_t>(k % 2 == 0 ? unit : unit >> 8);
    }
    returned = std::min(outSize, actual);
    return true;
}

// A string descriptor holding `text`, cut to 126 code units without splitting a pair.
std::vector<uint8_t> StringDescriptor(const std::string& text) {
    std::vector<uint16_t> units = Utf8ToUtf16(text);
    if (units.size() > kStringUnitsMax) {
        size_t keep = kStringUnitsMax;
        if (units[keep - 1] >= 0xD800 && units[keep - 1] < 0xDC00) --keep;
        units.resize(keep);
    }
    std::vector<uint8_t> descriptor(2 + units.size() * 2);
    descriptor[0] = static_cast<uint8_t>(descriptor.size());
    descriptor[1] = kStringDescriptorType;
    for (size_t k = 0; k < units.size(); ++k) PutLE16(descriptor.data() + 2 + 2 * k, units[k]);
    return descriptor;
}

// The device descriptor at the start of `descriptors`, if it is one.
std::optional<std::array<uint8_t, DEVICE_DESCRIPTOR_SIZE>> DeviceDescriptorIn(const std::string& bytes) {
    if (bytes.size() < DEVICE_DESCRIPTOR_SIZE || static_cast<uint8_t>(bytes[0]) != DEVICE_DESCRIPTOR_SIZE ||
        static_cast<uint8_t>(bytes[1]) != kDeviceDescriptorType) {
        return std::nullopt;
    }
    std::array<uint8_t, DEVICE_DESCRIPTOR_SIZE> descriptor{};
    std::memcpy(descriptor.data(), bytes.data(), DEVICE_DESCRIPTOR_SIZE);
    return descriptor;
}

// True when an interface descriptor of the hub class follows the device descriptor.
bool HasHubInterface(const std::string& bytes) {
    constexpr uint8_t kInterfaceDescriptorType = 4;
    constexpr size_t kInterfaceClassOffset = 5;
    size_t at = DEVICE_DESCRIPTOR_SIZE;
    while (at + 2 <= bytes.size()) {
        const size_t length = static_cast<uint8_t>(bytes[at]);
        if (length < 2) break;  // cannot step past it
        if (static_cast<uint8_t>(bytes[at + 1]) == kInterfaceDescriptorType && length > kInterfaceClassOffset &&
            at + kInterfaceClassOffset < bytes.size() && static_cast<uint8_t>(bytes[at + kInterfaceClassOffset]) == kHubClass) {
            return true;
        }
        at += length;
    }
    return false;
}

// The `index`-th configuration set after the device descriptor: from a configuration
// descriptor to the next one or the end. Steps by each descriptor's bLength.
std::optional<std::string> ConfigurationSetIn(const std::string& bytes, uint8_t index) {
    size_t at = DEVICE_DESCRIPTOR_SIZE;
    int found = -1;
    size_t begin = 0;
    while (at + 2 <= bytes.size()) {
        const size_t length = static_cast<uint8_t>(bytes[at]);
        if (length < 2) break;  // cannot step past it
        if (static_cast<uint8_t>(bytes[at + 1]) == kConfigurationDescriptorType) {
            if (found == index) break;
            ++found;
            begin = at;
        } else if (found < 0) {
            return std::nullopt;  // no configuration descriptor where the first set starts
        }
        at += length;
    }
    if (found != index) return std::nullopt;
    return bytes.substr(begin, std::min(at, bytes.size()) - begin);
}

uint8_t SpeedValue(const std::optional<std::string>& speed) {
    if (!speed) return 1;
    if (*speed == "1.5") return 0;
    const auto mbps = ParseWholeNumber(*speed, 10, UINT32_MAX);
    if (!mbps) return 1;
    if (*mbps >= 5000) return 3;
    if (*mbps == 480) return 2;
    return 1;
}

}  // namespace

SysfsUsbSource::SysfsUsbSource(std::string sysfsRoot)
    : SysfsUsbSource(std::make_shared<const SysfsReader>(std::move(sysfsRoot))) {}

SysfsUsbSource::SysfsUsbSource(std::shared_ptr<const SysfsReader> sysfs) : m_reader(std::move(sysfs)), m_sysfs(*m_reader) {}

SysfsUsbSource::~SysfsUsbSource() { EndWalk(); }

void SysfsUsbSource::BeginWalk() {
    if (m_walking) m_sysfs.EndWalk();
    m_sysfs.BeginWalk();
    m_walking = true;
    m_devices.clear();
    m_rootHubs.clear();
    m_ttys.reset();
    m_busDir = m_sysfs.Resolve(m_sysfs.Root(), "bus/usb/devices");
    m_busNames = m_sysfs.List(m_busDir);
    if (m_busNames == nullptr) m_busDir = nullptr;
}

void SysfsUsbSource::EndWalk() {
    if (m_walking) m_sysfs.EndWalk();
    m_walking = false;
    m_devices.clear();
    m_rootHubs.clear();
    m_ttys.reset();
    m_busNames = nullptr;
    m_busDir = nullptr;
}

void SysfsUsbSource::EnsureWalk() {
    if (!m_walking) BeginWalk();
}

SysfsUsbSource::Device* SysfsUsbSource::Find(const std::string& name) {
    EnsureWalk();
    const auto known = m_devices.find(name);
    if (known != m_devices.end()) return known->second ? &*known->second : nullptr;
    std::optional<Device> device;
    // A name the listing of bus/usb/devices lacks resolves to nothing without a look.
    if (m_busDir != nullptr && (IsRootHubName(name) || IsDeviceName(name))) {
        if (const SysfsNode* dir = m_sysfs.Resolve(m_busDir, name)) {
            device.emplace();
            device->name = name;
            device->dir = dir;
        }
    }
    auto& stored = m_devices.emplace(name, std::move(device)).first->second;
    return stored ? &*stored : nullptr;
}

SysfsUsbSource::Device* SysfsUsbSource::DeviceOnPort(const std::string& hub, uint32_t port) {
    const Device* hubDevice = Find(hub);
    if (hubDevice == nullptr) return nullptr;
    Device* device = Find(ChildName(hub, port));
    if (device == nullptr || m_sysfs.Parent(device->dir) != hubDevice->dir) return nullptr;
    return device;
}

const std::optional<std::string>& SysfsUsbSource::Text(Device& device, Attribute attribute) {
    static_assert(kAttributeFiles.size() == ATTR_COUNT);
    auto& slot = device.attributes[attribute];
    if (!slot) slot = m_sysfs.ReadText(device.dir, kAttributeFiles[attribute]);
    return *slot;
}

std::optional<uint32_t> SysfsUsbSource::Number(Device& device, Attribute attribute, int base, uint32_t max) {
    const auto& text = Text(device, attribute);
    if (!text) return std::nullopt;
    return ParseWholeNumber(*text, base, max);
}

const std::string& SysfsUsbSource::Descriptors(Device& device) {
    if (!device.descriptors) device.descriptors = m_sysfs.ReadBytes(device.dir, "descriptors", kDescriptorsCap).value_or("");
    return *device.descriptors;
}

uint32_t SysfsUsbSource::PortCount(Device& device) {
    return std::min(Number(device, ATTR_MAXCHILD, 10, UINT32_MAX).value_or(0), kMaxPorts);
}

bool SysfsUsbSource::IsHub(Device& device) {
    const std::string& bytes = Descriptors(device);
    const auto descriptor = DeviceDescriptorIn(bytes);
    if (!descriptor) return Number(device, ATTR_DEVICE_CLASS, 16, 0xFF) == kHubClass || PortCount(device) > 0;
    // The descriptors the kernel read from the device hold the class the attribute shows; the
    // hub driver gives ports only to a device of the hub class or with a hub interface.
    if ((*descriptor)[DEVICE_DESCRIPTOR_CLASS] == kHubClass) return true;
    return HasHubInterface(bytes) && PortCount(device) > 0;
}

const std::string& SysfsUsbSource::DriverKey(Device& device) {
    if (!device.driverKey) {
        device.driverKey = m_sysfs.Relative(device.dir);
        if (device.driverKey->size() >= USB_NAME_LIMIT) device.driverKey = "bus/usb/devices/" + device.name;
    }
    return *device.driverKey;
}

const std::unordered_map<const SysfsNode*, std::vector<int>>& SysfsUsbSource::TtysByInterface() {
    if (m_ttys) return *m_ttys;
    m_ttys.emplace();
    const SysfsNode* classDir = m_sysfs.Resolve(m_sysfs.Root(), "class/tty");
    for (std::string_view name : NamesOf(m_sysfs.List(classDir))) {
        if (!name.starts_with("tty")) continue;
        std::string node = "/dev/";
        node.append(name);
        const auto number = ComNumberForNode(node);
        if (!number) continue;
        // The tty's directory lies below the interface that serves it: <dev>:<c>.<i>/tty/ttyACM0,
        // <dev>:<c>.<i>/ttyUSB0/tty/ttyUSB0. Interfaces are the only names with a colon on the
        // way up before the USB device.
        const SysfsNode* at = m_sysfs.Resolve(classDir, name);
        for (int step = 0; at != nullptr && step < kMaxClimb; ++step) {
            if (m_sysfs.Name(at).find(':') != std::string_view::npos) {
                (*m_ttys)[at].push_back(*number);
                break;
            }
            at = m_sysfs.Parent(at);
        }
    }
    return *m_ttys;
}

std::vector<int> SysfsUsbSource::ComNumbersOf(const Device& device) {
    std::vector<int> numbers;
    const auto& ttys = TtysByInterface();
    const std::string prefix = device.name + ":";
    for (std::string_view entry : NamesOf(m_sysfs.List(device.dir))) {
        if (!entry.starts_with(prefix)) continue;  // interfaces only
        const SysfsNode* interfaceDir = m_sysfs.Resolve(device.dir, entry);
        if (interfaceDir == nullptr || m_sysfs.Parent(interfaceDir) != device.dir) continue;
        const auto found = ttys.find(interfaceDir);
        if (found != ttys.end()) numbers.insert(numbers.end(), found->second.begin(), found->second.end());
    }
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    return numbers;
}

void SysfsUsbSource::Preload(Device& device) {
    // The listing tells which attributes there are; reads follow while the directory is open.
    m_sysfs.List(device.dir);
    const auto descriptor = DeviceDescriptorIn(Descriptors(device));
    for (Attribute attribute : {ATTR_CONFIGURATION_VALUE, ATTR_SPEED, ATTR_DEVNUM, ATTR_PRODUCT}) {
        Text(device, attribute);
    }
    if (descriptor && (*descriptor)[DEVICE_DESCRIPTOR_MANUFACTURER_INDEX] != 0) Text(device, ATTR_MANUFACTURER);
    if (descriptor && (*descriptor)[DEVICE_DESCRIPTOR_SERIAL_NUMBER_INDEX] != 0) Text(device, ATTR_SERIAL);
    if (IsHub(device)) {
        Text(device, ATTR_MAXCHILD);
        Text(device, ATTR_BM_ATTRIBUTES);
    }
}

std::optional<std::string> SysfsUsbSource::HostControllerPath(uint32_t index) {
    if (index == 0 || m_rootHubs.empty()) {
        if (index == 0 && !m_interfaces) {
            BeginWalk();  // a walk without a snapshot begins here
        } else {
            EnsureWalk();
        }
        m_rootHubs.clear();
        for (std::string_view view : NamesOf(m_busNames)) {
            const std::string name(view);
            if (!IsRootHubName(name)) continue;
            const Device* rootHub = Find(name);
            if (rootHub != nullptr && m_sysfs.Parent(rootHub->dir) != nullptr) m_rootHubs.push_back(name);
        }
    }
    if (index >= m_rootHubs.size()) return std::nullopt;
    return kControllerPrefix + m_rootHubs[index];
}

std::optional<uint32_t> SysfsUsbSource::BusNumber(const std::string& rootHubName) {
    if (!IsRootHubName(rootHubName)) return std::nullopt;
    return ParseWholeNumber(rootHubName.substr(3), 10, UINT32_MAX);
}

bool SysfsUsbSource::OpenUsbDeviceInterfaces() {
    m_interfaces.reset();
    BeginWalk();  // a new walk of the bus begins
    if (m_busDir == nullptr) {
        EndWalk();  // no snapshot will close it
        return false;
    }
    std::vector<UsbInterfaceDevice> devices;
    for (std::string_view view : *m_busNames) {
        const std::string name(view);
        if (!IsDeviceName(name)) continue;
        Device* found = Find(name);
        if (found == nullptr) continue;
        Device& dir = *found;
        Preload(dir);
        UsbInterfaceDevice device;
        const auto& product = Text(dir, ATTR_PRODUCT);
        std::string description;
        if (product && !product->empty()) {
            description = TruncateNarrow(*product, kTextMax);
        } else {
            const auto interfaces = Number(dir, ATTR_NUM_INTERFACES, 10, 0xFF);
            description = interfaces && *interfaces > 1 ? "USB Composite Device" : "USB Device";
        }
        const std::vector<int> ports = ComNumbersOf(dir);
        if (!ports.empty()) {
            std::string suffix;
            for (int number : ports) suffix += " (COM" + std::to_string(number) + ")";
            // The port list reads at most 255 bytes of the name: the ports must stay in them.
            const size_t room = kTextMax > suffix.size() ? kTextMax - suffix.size() : 0;
            device.friendlyName = TruncateNarrow(description, room) + suffix;
        }
        device.deviceDescription = std::move(description);
        device.driverKey = DriverKey(dir);
        device.devicePath = kDevicePathPrefix + m_sysfs.Relative(dir.dir);
        devices.push_back(std::move(device));
    }
    m_interfaces = std::move(devices);
    return true;
}

UsbHostSource::Fetch SysfsUsbSource::UsbDeviceInterface(uint32_t index, UsbInterfaceDevice& device) {
    if (!m_interfaces) return Fetch::Failed;
    if (index >= m_interfaces->size()) return Fetch::NoMoreItems;
    device = (*m_interfaces)[index];
    return Fetch::Item;
}

void SysfsUsbSource::CloseUsbDeviceInterfaces() {
    m_interfaces.reset();
    EndWalk();  // the snapshot closes the walk it began
}

std::optional<UsbHandle> SysfsUsbSource::OpenDevice(const std::string& path) {
    Target target;
    if (path.rfind(kControllerPrefix, 0) == 0) {
        target.controller = true;
        target.name = path.substr(std::strlen(kControllerPrefix));
        if (!IsRootHubName(target.name) || Find(target.name) == nullptr) return std::nullopt;
    } else if (path.rfind(kHubPrefix, 0) == 0) {
        target.name = path.substr(std::strlen(kHubPrefix));
        Device* hub = Find(target.name);
        if (hub == nullptr || (!IsRootHubName(target.name) && !IsHub(*hub))) return std::nullopt;
    } else {
        return std::nullopt;
    }
    const UsbHandle handle = m_nextHandle++;
    m_handles.emplace(handle, std::move(target));
    return handle;
}

void SysfsUsbSource::CloseDevice(UsbHandle handle) { m_handles.erase(handle); }

bool SysfsUsbSource::DeviceIoControl(UsbHandle handle, uint32_t code, uint8_t* buffer, uint32_t inSize,
                                     uint32_t outSize, uint32_t& returned) {
    returned = 0;
    const auto found = m_handles.find(handle);
    if (found == m_handles.end() || buffer == nullptr) return false;
    const Target& target = found->second;
    return target.controller ? ControllerControl(target, code, buffer, outSize, returned)
                             : HubControl(target, code, buffer, inSize, outSize, returned);
}

bool SysfsUsbSource::ControllerControl(const Target& target, uint32_t code, uint8_t* buffer, uint32_t outSize,
                                       uint32_t& returned) {
    if (code == USB_QUERY_HCD_DRIVERKEY_NAME) {
        const Device* rootHub = Find(target.name);
        const SysfsNode* controller = rootHub != nullptr ? m_sysfs.Parent(rootHub->dir) : nullptr;
        if (controller == nullptr) return false;
        return WriteNameRecord(buffer, outSize, HCD_NAME_HEAD, m_sysfs.Relative(controller) + ":" + target.name,
                               returned);
    }
    if (code == USB_QUERY_ROOT_HUB_NAME) {
        return WriteNameRecord(buffer, outSize, HCD_NAME_HEAD, target.name, returned);
    }
    return false;
}

bool SysfsUsbSource::HubControl(const Target& target, uint32_t code, uint8_t* buffer, uint32_t inSize,
                                uint32_t outSize, uint32_t& returned) {
    switch (code) {
        case USB_QUERY_NODE_INFORMATION: return NodeInformation(target, buffer, outSize, returned);
        case USB_QUERY_CONNECTION_INFORMATION_EX:
            return ConnectionInformation(target, buffer, inSize, outSize, returned);
        case USB_QUERY_CONNECTION_DRIVERKEY_NAME:
            return ConnectionName(target, true, buffer, inSize, outSize, returned);
        case USB_QUERY_CONNECTION_NAME:
            return ConnectionName(target, false, buffer, inSize, outSize, returned);
        case USB_QUERY_DESCRIPTOR_FROM_CONNECTION:
            return Descriptor(target, buffer, inSize, outSize, returned);
        default: return false;  // the older connection information among them
    }
}

bool SysfsUsbSource::NodeInformation(const Target& hub, uint8_t* buffer, uint32_t outSize, uint32_t& returned) {
    Device* device = Find(hub.name);
    if (device == nullptr || outSize < USB_NODE_INFORMATION_SIZE) return false;
    std::memset(buffer, 0, USB_NODE_INFORMATION_SIZE);
    buffer[4] = 9;  // bDescriptorLength; NodeType 0 (UsbHub) at 0
    buffer[5] = kHubDescriptorType;
    buffer[NODE_INFO_NUMBER_OF_PORTS] = static_cast<uint8_t>(PortCount(*device));
    if (!IsRootHubName(hub.name)) {
        const auto attributes = Number(*device, ATTR_BM_ATTRIBUTES, 16, 0xFF);
        buffer[USB_NODE_INFORMATION_SIZE - 1] = attributes && (*attributes & 0x40u) == 0 ? 1 : 0;
    }
    returned = USB_NODE_INFORMATION_SIZE;
    return true;
}

bool SysfsUsbSource::ConnectionInformation(const Target& hub, uint8_t* buffer, uint32_t inSize, uint32_t outSize,
                                           uint32_t& returned) {
    Device* hubDevice = Find(hub.name);
    if (hubDevice == nullptr || inSize < 4 || outSize < CONNECTION_INFO_SIZE) return false;
    const uint32_t port = GetLE32(buffer + CONNECTION_INFO_INDEX);
    if (port < 1 || port > PortCount(*hubDevice)) return false;
    std::memset(buffer, 0, CONNECTION_INFO_SIZE);
    PutLE32(buffer + CONNECTION_INFO_INDEX, port);
    returned = CONNECTION_INFO_SIZE;
    Device* device = DeviceOnPort(hub.name, port);
    if (device == nullptr) return true;  // NoDeviceConnected

    const auto descriptor = DeviceDescriptorIn(Descriptors(*device));
    if (descriptor) std::memcpy(buffer + CONNECTION_INFO_DESCRIPTOR, descriptor->data(), descriptor->size());
    buffer[CONNECTION_INFO_CONFIGURATION] =
        static_cast<uint8_t>(Number(*device, ATTR_CONFIGURATION_VALUE, 10, 0xFF).value_or(0));
    buffer[CONNECTION_INFO_SPEED] = SpeedValue(Text(*device, ATTR_SPEED));
    buffer[CONNECTION_INFO_IS_HUB] = IsHub(*device) ? 1 : 0;
    PutLE16(buffer + CONNECTION_INFO_ADDRESS,
            static_cast<uint16_t>(Number(*device, ATTR_DEVNUM, 10, 0xFFFF).value_or(0)));
    PutLE32(buffer + CONNECTION_INFO_STATUS, descriptor ? DEVICE_CONNECTED : DEVICE_FAILED_ENUMERATION);
    return true;
}

bool SysfsUsbSource::ConnectionName(const Target& hub, bool driverKey, uint8_t* buffer, uint32_t inSize,
                                    uint32_t outSize, uint32_t& returned) {
    Device* hubDevice = Find(hub.name);
    if (hubDevice == nullptr || inSize < 4 || outSize < NODE_NAME_HEAD) return false;
    const uint32_t port = GetLE32(buffer);
    if (port < 1 || port > PortCount(*hubDevice)) return false;
    Device* device = DeviceOnPort(hub.name, port);
    if (device == nullptr) return false;
    if (driverKey) return WriteNameRecord(buffer, outSize, NODE_NAME_HEAD, DriverKey(*device), returned);
    if (!IsHub(*device)) return false;
    return WriteNameRecord(buffer, outSize, NODE_NAME_HEAD, device->name, returned);
}

bool SysfsUsbSource::Descriptor(const Target& hub, uint8_t* buffer, uint32_t inSize, uint32_t outSize,
                                uint32_t& returned) {
    Device* hubDevice = Find(hub.name);
    if (hubDevice == nullptr || inSize < DESCRIPTOR_REQUEST_SIZE || outSize < DESCRIPTOR_REQUEST_SIZE) return false;
    const uint32_t port = GetLE32(buffer);
    const uint16_t value = GetLE16(buffer + 6);
    const uint16_t length = GetLE16(buffer + 10);
    if (port < 1 || port > PortCount(*hubDevice)) return false;
    Device* device = DeviceOnPort(hub.name, port);
    if (device == nullptr) return false;
    const std::string& bytes = Descriptors(*device);
    const auto deviceDescriptor = DeviceDescriptorIn(bytes);
    if (!deviceDescriptor) return false;

    const auto type = static_cast<uint8_t>(value >> 8);
    const auto index = static_cast<uint8_t>(value);
    std::string data;
    if (type == kDeviceDescriptorType && index == 0) {
        data = std::string(reinterpret_cast<const char*>(deviceDescriptor->data()), deviceDescriptor->size());
    } else if (type == kConfigurationDescriptorType) {
        auto set = ConfigurationSetIn(bytes, index);
        if (!set) return false;
        data = std::move(*set);
    } else if (type == kStringDescriptorType && index == 0) {
        data = {4, static_cast<char>(kStringDescriptorType), static_cast<char>(kLanguageEnglishUs & 0xFF),
                static_cast<char>(kLanguageEnglishUs >> 8)};
    } else if (type == kStringDescriptorType) {
        constexpr std::array<std::pair<uint32_t, Attribute>, 3> kSources = {{
            {DEVICE_DESCRIPTOR_MANUFACTURER_INDEX, ATTR_MANUFACTURER},
            {DEVICE_DESCRIPTOR_PRODUCT_INDEX, ATTR_PRODUCT},
            {DEVICE_DESCRIPTOR_SERIAL_NUMBER_INDEX, ATTR_SERIAL},
        }};
        const std::optional<std::string>* text = nullptr;
        for (const auto& [offset, attribute] : kSources) {
            if ((*deviceDescriptor)[offset] == index && (text == nullptr || !*text)) text = &Text(*device, attribute);
        }
        if (text == nullptr || !*text) return false;
        const std::vector<uint8_t> descriptor = StringDescriptor(**text);
        data.assign(descriptor.begin(), descriptor.end());
    } else {
        return false;
    }
    const size_t count = std::min<size_t>({length, data.size(), outSize - DESCRIPTOR_REQUEST_SIZE});
    std::memcpy(buffer + DESCRIPTOR_REQUEST_SIZE, data.data(), count);
    returned = DESCRIPTOR_REQUEST_SIZE + static_cast<uint32_t>(count);
    return true;
}

}  // namespace tolvane

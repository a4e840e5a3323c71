/*
 * Answers Windows-style USB hub and controller requests from a sysfs tree, so a caller can walk
 * the bus by handles, ports and control codes. HostControllerPath yields controller paths,
 * OpenDevice turns a controller or hub path into a handle, and DeviceIoControl uses the handle's
 * target to choose the controller or the hub branch, whose methods fill the caller's buffer. A
 * handle holds only a device name, so each request finds its directory again through m_sysfs,
 * which remembers resolved paths until a new walk begins. Beside this, OpenUsbDeviceInterfaces
 * builds a snapshot in m_interfaces that UsbDeviceInterface then reads by index.
 */
#include "discovery/sysfs_usb.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "discovery/usb_le.h"
#include "discovery/usb_tree.h"
#include "discovery/wide_text.h"
#include "serial/com_number.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

// The prefix tells OpenDevice what kind of target a path names. Name records carry hub names bare,
// so a hub path is this file's hub prefix followed by such a name.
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
// Port counts are clamped to this because NodeInformation stores them in a single byte.
constexpr uint32_t kMaxPorts = 255;
constexpr uint32_t kSerialNumberIndexOffset = 16;  // iSerialNumber in the device descriptor

// True for one to three digits in [begin, end); an empty run fails. The cast to unsigned char is
// needed because isdigit is undefined for negative values.
bool AllDigits(const std::string& text, size_t begin, size_t end) {
    if (begin >= end || end - begin > 3) return false;
    for (size_t i = begin; i < end; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

// "usb<B>".
bool IsRootHubName(const std::string& name) { return name.rfind("usb", 0) == 0 && AllDigits(name, 3, name.size()); }

// "<B>-<p>" or "<B>-<p>.<p>...": digit runs, a dash, then dot-separated digit runs.
bool IsDeviceName(const std::string& name) {
    // Names accepted here become part of a path, so no slash or ".." may get through. "1-2.3"
    // passes as "1", "2" and "3"; the interface entry "1-2:1.0" fails because "2:1" is not all
    // digits.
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
    // Port 2 of "usb3" is "3-2", as a root hub contributes only its bus number; port 4 of "3-2" is
    // then "3-2.4".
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
        // Lead bytes 0x80 to 0xC1 and 0xF5 upwards match no branch and leave length at 0, which
        // marks them invalid below.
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
        // The length test has to come before the loop, which reads the continuation bytes without
        // a bounds check of its own.
        bool valid = length != 0 && i + length <= text.size();
        for (size_t k = 1; valid && k < length; ++k) {
            if ((byte(i + k) & 0xC0) != 0x80) valid = false;
            cp = (cp << 6) | (byte(i + k) & 0x3Fu);
        }
        // Rejects overlong forms, values past the Unicode range and encoded surrogates. E0 80 80
        // decodes to 0, below the 0x800 minimum for three bytes, so it is refused.
        if (valid && (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000))) valid = false;
        if (!valid) {
            // Only one byte is skipped, so a good character after a broken lead survives: C3 41
            // gives U+FFFD and then "A".
            units.push_back(0xFFFD);
            ++i;
            continue;
        }
        // Code points above the 16-bit range become a surrogate pair. U+1F600 leaves 0xF600 after
        // the subtraction, which splits into 0x3D and 0x200 and gives D83D DE00.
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
    // `head` must be at least 4, since the length goes just before it. A buffer of exactly `head`
    // bytes succeeds and receives the length alone, which lets a caller learn the size to ask for.
    if (outSize < head) return false;
    std::vector<uint16_t> units = Utf8ToUtf16(name);
    units.push_back(0);
    // The full length is stored even when the name is cut. "usb1" with its NUL is 10 bytes, so
    // with outSize at head + 4 the record says head + 10, holds "us", and `returned` is head + 4.
    const uint32_t actual = head + static_cast<uint32_t>(units.size()) * 2;
    PutLE32(buffer + head - 4, actual);
    const uint32_t room = std::min(outSize, actual) - head;
    // Copying by bytes, low byte first, lets an odd amount of room end in the middle of a code
    // unit without writing past outSize.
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
        // If the last unit kept is a high surrogate, its partner has been cut off, so it goes too:
        // 125 units remain and bLength is 252.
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
    // The size is tested first so that the length and type bytes exist before they are read.
    if (bytes.size() < DEVICE_DESCRIPTOR_SIZE || static_cast<uint8_t>(bytes[0]) != DEVICE_DESCRIPTOR_SIZE ||
        static_cast<uint8_t>(bytes[1]) != kDeviceDescriptorType) {
        return std::nullopt;
    }
    std::array<uint8_t, DEVICE_DESCRIPTOR_SIZE> descriptor{};
    std::memcpy(descriptor.data(), bytes.data(), DEVICE_DESCRIPTOR_SIZE);
    return descriptor;
}

// The `index`-th configuration set after the device descriptor: from a configuration
// descriptor to the next one or the end. Steps by each descriptor's bLength.
std::optional<std::string> ConfigurationSetIn(const std::string& bytes, uint8_t index) {
    // With a 9-byte configuration at 18, a 9-byte interface at 27, a 7-byte endpoint at 36 and
    // another configuration at 43, index 0 yields bytes 18 to 42 and index 1 runs from 43 to the
    // end.
    size_t at = DEVICE_DESCRIPTOR_SIZE;
    int found = -1;
    size_t begin = 0;
    // Both the length and the type byte must be present for a step.
    while (at + 2 <= bytes.size()) {
        const size_t length = static_cast<uint8_t>(bytes[at]);
        // A zero length would repeat the same position forever. Bytes gathered before this point
        // still count as the set if its index was reached.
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
    // A last descriptor whose length runs past the data pushes `at` beyond the end, so the end is
    // clamped to the bytes present.
    return bytes.substr(begin, std::min(at, bytes.size()) - begin);
}

// Maps the speed attribute in Mbit/s to a speed code: 1.5 gives 0, 12 gives 1, 480 gives 2, and
// 5000 or more gives 3. A missing or unreadable speed counts as 1. "1.5" is compared as text
// because the number parser takes whole numbers only.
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

SysfsUsbSource::SysfsUsbSource(std::string sysfsRoot) : m_sysfs(std::move(sysfsRoot)) {}

// The name is checked before it joins the path, since OpenDevice passes on text from its caller.
// The result has its links followed, which is what makes the parent comparisons elsewhere
// meaningful.
std::optional<fs::path> SysfsUsbSource::DeviceDir(const std::string& name) const {
    if (!IsRootHubName(name) && !IsDeviceName(name)) return std::nullopt;
    return m_sysfs.Resolve(m_sysfs.Root() / "bus" / "usb" / "devices" / name);
}

// Finds the child by its constructed name, then requires its real directory to sit directly inside
// the hub's. A name that resolves to some other place in the tree is treated as an empty port.
std::optional<fs::path> SysfsUsbSource::DeviceOnPort(const std::string& hub, uint32_t port) const {
    const auto hubDir = DeviceDir(hub);
    if (!hubDir) return std::nullopt;
    const auto dir = DeviceDir(ChildName(hub, port));
    if (!dir || dir->parent_path() != *hubDir) return std::nullopt;
    return dir;
}

// A missing or malformed maxchild counts as no ports, and 300 would be cut to 255. The port checks
// in the request methods use this same count.
uint32_t SysfsUsbSource::PortCount(const fs::path& hubDir) const {
    return std::min(m_sysfs.ReadNumber(hubDir / "maxchild", 10, UINT32_MAX).value_or(0), kMaxPorts);
}

// Either sign is enough: the hub class, or a non-zero port count when the class cannot be read. An
// absent number compares unequal to kHubClass.
bool SysfsUsbSource::IsHub(const fs::path& dir) const {
    return m_sysfs.ReadNumber(dir / "bDeviceClass", 16, 0xFF) == kHubClass || PortCount(dir) > 0;
}

// The snapshot and ConnectionName both take their key from here, and they must agree, because a
// device on a port is matched to its snapshot entry by this string. A key too long for
// USB_NAME_LIMIT is replaced by the short path built from the device name.
std::string SysfsUsbSource::DriverKey(const std::string& name, const fs::path& dir) const {
    std::string key = m_sysfs.Relative(dir);
    if (key.size() >= USB_NAME_LIMIT) key = "bus/usb/devices/" + name;
    return key;
}

// Looks for serial nodes under the device's own interfaces, such as "1-2:1.0" for "1-2". A node
// may be a direct child of the interface, like ttyUSB0, or lie inside its "tty" directory, like
// ttyACM0; both layouts are searched.
std::vector<int> SysfsUsbSource::ComNumbersOf(const std::string& name, const fs::path& dir) const {
    std::vector<int> numbers;
    auto take = [&](const std::string& node) {
        if (node.rfind("tty", 0) != 0) return;
        if (const auto number = ComNumberForNode("/dev/" + node)) numbers.push_back(*number);
    };
    for (const std::string& entry : m_sysfs.List(dir).value_or(std::vector<std::string>{})) {
        if (entry.rfind(name + ":", 0) != 0) continue;  // interfaces only
        const auto interfaceDir = m_sysfs.Resolve(dir / entry);
        // The interface must really lie in this device's directory, so a link to another device's
        // interface adds no ports here.
        if (!interfaceDir || interfaceDir->parent_path() != dir) continue;
        for (const std::string& child : m_sysfs.List(*interfaceDir).value_or(std::vector<std::string>{})) {
            if (child == "tty") {
                for (const std::string& node :
                     m_sysfs.List(*interfaceDir / "tty").value_or(std::vector<std::string>{})) {
                    take(node);
                }
            } else {
                take(child);
            }
        }
    }
    // Sorting puts equal numbers side by side, which unique needs in order to drop a port found by
    // both routes.
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    return numbers;
}

// Index 0 rebuilds the list of root hubs and later indexes read the stored one, so positions hold
// still during one enumeration. Callers should start at 0 and count up until nothing comes back.
std::optional<std::string> SysfsUsbSource::HostControllerPath(uint32_t index) {
    if (index == 0 || m_rootHubs.empty()) {
        m_rootHubs.clear();
        // While a snapshot is open the remembered paths are kept, so the walk of the hubs and the
        // snapshot rest on the same answers.
        if (!m_interfaces) m_sysfs.Forget();  // a walk without a snapshot begins here
        const auto names = m_sysfs.List(m_sysfs.Root() / "bus" / "usb" / "devices");
        for (const std::string& name : names.value_or(std::vector<std::string>{})) {
            const auto dir = IsRootHubName(name) ? DeviceDir(name) : std::nullopt;
            // The parent directory stands for the controller, and ControllerControl needs it for
            // the driver key, so a root hub without one inside the tree is left out.
            if (dir && m_sysfs.Resolve(dir->parent_path())) m_rootHubs.push_back(name);
        }
    }
    if (index >= m_rootHubs.size()) return std::nullopt;
    return kControllerPrefix + m_rootHubs[index];
}

// The old snapshot goes first, so a failed listing leaves none open. A listing with no devices is
// still a success, with an empty snapshot.
bool SysfsUsbSource::OpenUsbDeviceInterfaces() {
    CloseUsbDeviceInterfaces();
    m_sysfs.Forget();  // a new walk of the bus begins
    const auto names = m_sysfs.List(m_sysfs.Root() / "bus" / "usb" / "devices");
    if (!names) return false;
    std::vector<UsbInterfaceDevice> devices;
    for (const std::string& name : *names) {
        // Root hubs and interface entries are passed over here; hubs plugged into a port are kept
        // like other devices.
        if (!IsDeviceName(name)) continue;
        const auto dir = DeviceDir(name);
        if (!dir) continue;
        UsbInterfaceDevice device;
        const auto product = m_sysfs.ReadText(*dir / "product");
        std::string description;
        if (product && !product->empty()) {
            description = TruncateNarrow(*product, kTextMax);
        } else {
            const auto interfaces = m_sysfs.ReadNumber(*dir / "bNumInterfaces", 10, 0xFF);
            description = interfaces && *interfaces > 1 ? "USB Composite Device" : "USB Device";
        }
        const std::vector<int> ports = ComNumbersOf(name, *dir);
        // friendlyName stays unset for a device without serial ports, and readers then use the
        // description.
        if (!ports.empty()) {
            std::string suffix;
            for (int number : ports) suffix += " (COM" + std::to_string(number) + ")";
            // The port list reads at most 255 bytes of the name: the ports must stay in them.
            const size_t room = kTextMax > suffix.size() ? kTextMax - suffix.size() : 0;
            device.friendlyName = TruncateNarrow(description, room) + suffix;
        }
        device.deviceDescription = std::move(description);
        device.driverKey = DriverKey(name, *dir);
        device.devicePath = kDevicePathPrefix + m_sysfs.Relative(*dir);
        devices.push_back(std::move(device));
    }
    // Stored only once the loop is done, so a half-built list is never visible.
    m_interfaces = std::move(devices);
    return true;
}

// Failed is the answer for every index while no snapshot is open, so a loop that skips failures
// and waits for NoMoreItems must first open one successfully.
UsbHostSource::Fetch SysfsUsbSource::UsbDeviceInterface(uint32_t index, UsbInterfaceDevice& device) {
    if (!m_interfaces) return Fetch::Failed;
    if (index >= m_interfaces->size()) return Fetch::NoMoreItems;
    device = (*m_interfaces)[index];
    return Fetch::Item;
}

void SysfsUsbSource::CloseUsbDeviceInterfaces() { m_interfaces.reset(); }

std::optional<UsbHandle> SysfsUsbSource::OpenDevice(const std::string& path) {
    Target target;
    if (path.rfind(kControllerPrefix, 0) == 0) {
        target.controller = true;
        target.name = path.substr(std::strlen(kControllerPrefix));
        if (!IsRootHubName(target.name) || !DeviceDir(target.name)) return std::nullopt;
    } else if (path.rfind(kHubPrefix, 0) == 0) {
        target.name = path.substr(std::strlen(kHubPrefix));
        const auto dir = DeviceDir(target.name);
        if (!dir || (!IsRootHubName(target.name) && !IsHub(*dir))) return std::nullopt;
    } else {
        return std::nullopt;
    }
    const UsbHandle handle = m_nextHandle++;
    m_handles.emplace(handle, std::move(target));
    return handle;
}

// Closing a handle that is not open does nothing.
void SysfsUsbSource::CloseDevice(UsbHandle handle) { m_handles.erase(handle); }

bool SysfsUsbSource::DeviceIoControl(UsbHandle handle, uint32_t code, uint8_t* buffer, uint32_t inSize,
                                     uint32_t outSize, uint32_t& returned) {
    // Cleared before the first check, so an unknown handle or null buffer reports no bytes.
    returned = 0;
    const auto found = m_handles.find(handle);
    if (found == m_handles.end() || buffer == nullptr) return false;
    const Target& target = found->second;
    // `buffer` carries both the request and the answer. The controller requests take no input,
    // which is why inSize goes only to the hub branch.
    return target.controller ? ControllerControl(target, code, buffer, outSize, returned)
                             : HubControl(target, code, buffer, inSize, outSize, returned);
}

bool SysfsUsbSource::ControllerControl(const Target& target, uint32_t code, uint8_t* buffer, uint32_t outSize,
                                       uint32_t& returned) const {
    if (code == IOCTL_GET_HCD_DRIVERKEY_NAME) {
        const auto rootHub = DeviceDir(target.name);
        const auto controller = rootHub ? m_sysfs.Resolve(rootHub->parent_path()) : std::nullopt;
        if (!controller) return false;
        // One controller can own two root hubs, for example usb1 and usb2 for its slower and
        // faster buses. Adding the root hub name keeps their driver keys distinct.
        return WriteNameRecord(buffer, outSize, HCD_NAME_HEAD, m_sysfs.Relative(*controller) + ":" + target.name,
                               returned);
    }
    if (code == IOCTL_USB_GET_ROOT_HUB_NAME) {
        return WriteNameRecord(buffer, outSize, HCD_NAME_HEAD, target.name, returned);
    }
    return false;
}

// Apart from node information, each request handled here names a port in its input, and the
// methods check it against PortCount, counting from 1.
bool SysfsUsbSource::HubControl(const Target& target, uint32_t code, uint8_t* buffer, uint32_t inSize,
                                uint32_t outSize, uint32_t& returned) const {
    switch (code) {
        case IOCTL_USB_GET_NODE_INFORMATION: return NodeInformation(target, buffer, outSize, returned);
        case IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX:
            return ConnectionInformation(target, buffer, inSize, outSize, returned);
        case IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME:
            return ConnectionName(target, true, buffer, inSize, outSize, returned);
        case IOCTL_USB_GET_NODE_CONNECTION_NAME:
            return ConnectionName(target, false, buffer, inSize, outSize, returned);
        case IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION:
            return Descriptor(target, buffer, inSize, outSize, returned);
        default: return false;  // the older connection information among them
    }
}

bool SysfsUsbSource::NodeInformation(const Target& hub, uint8_t* buffer, uint32_t outSize, uint32_t& returned) const {
    const auto dir = DeviceDir(hub.name);
    // The size check has to precede the memset, which clears the whole structure.
    if (!dir || outSize < USB_NODE_INFORMATION_SIZE) return false;
    std::memset(buffer, 0, USB_NODE_INFORMATION_SIZE);
    buffer[4] = 9;  // bDescriptorLength; NodeType 0 (UsbHub) at 0
    buffer[5] = kHubDescriptorType;
    buffer[NODE_INFO_NUMBER_OF_PORTS] = static_cast<uint8_t>(PortCount(*dir));
    if (!IsRootHubName(hub.name)) {
        // Bit 0x40 of bmAttributes means self-powered, so the last byte becomes 1 for a
        // bus-powered hub: "a0" gives 1, "e0" gives 0. An unreadable value gives 0, and a root hub
        // keeps the 0 from the memset.
        const auto attributes = m_sysfs.ReadNumber(*dir / "bmAttributes", 16, 0xFF);
        buffer[USB_NODE_INFORMATION_SIZE - 1] = attributes && (*attributes & 0x40u) == 0 ? 1 : 0;
    }
    returned = USB_NODE_INFORMATION_SIZE;
    return true;
}

bool SysfsUsbSource::ConnectionInformation(const Target& hub, uint8_t* buffer, uint32_t inSize, uint32_t outSize,
                                           uint32_t& returned) const {
    const auto hubDir = DeviceDir(hub.name);
    if (!hubDir || inSize < 4 || outSize < CONNECTION_INFO_SIZE) return false;
    // The port is read before the buffer is cleared, since the answer overwrites the request, and
    // is then written back.
    const uint32_t port = GetLE32(buffer + CONNECTION_INFO_INDEX);
    if (port < 1 || port > PortCount(*hubDir)) return false;
    std::memset(buffer, 0, CONNECTION_INFO_SIZE);
    PutLE32(buffer + CONNECTION_INFO_INDEX, port);
    // Set before looking for a device because an empty port is also a success, with a status of
    // zero.
    returned = CONNECTION_INFO_SIZE;
    const auto dir = DeviceOnPort(hub.name, port);
    if (!dir) return true;  // NoDeviceConnected

    // A device whose descriptors cannot be read is still reported, with zeros in place of the
    // descriptor and a failed-enumeration status. The other fields are filled in either case.
    const auto descriptor = DeviceDescriptorIn(m_sysfs.ReadBytes(*dir / "descriptors", kDescriptorsCap).value_or(""));
    if (descriptor) std::memcpy(buffer + CONNECTION_INFO_DESCRIPTOR, descriptor->data(), descriptor->size());
    buffer[CONNECTION_INFO_CONFIGURATION] =
        static_cast<uint8_t>(m_sysfs.ReadNumber(*dir / "bConfigurationValue", 10, 0xFF).value_or(0));
    buffer[CONNECTION_INFO_SPEED] = SpeedValue(m_sysfs.ReadText(*dir / "speed"));
    buffer[CONNECTION_INFO_IS_HUB] = IsHub(*dir) ? 1 : 0;
    PutLE16(buffer + CONNECTION_INFO_ADDRESS,
            static_cast<uint16_t>(m_sysfs.ReadNumber(*dir / "devnum", 10, 0xFFFF).value_or(0)));
    PutLE32(buffer + CONNECTION_INFO_STATUS, descriptor ? DEVICE_CONNECTED : DEVICE_FAILED_ENUMERATION);
    return true;
}

// With driverKey set, a device of whatever kind answers with its key. Otherwise only a hub
// answers, with the bare name that OpenDevice accepts after the hub prefix. An empty port fails
// here, unlike in ConnectionInformation.
bool SysfsUsbSource::ConnectionName(const Target& hub, bool driverKey, uint8_t* buffer, uint32_t inSize,
                                    uint32_t outSize, uint32_t& returned) const {
    const auto hubDir = DeviceDir(hub.name);
    if (!hubDir || inSize < 4 || outSize < NODE_NAME_HEAD) return false;
    const uint32_t port = GetLE32(buffer);
    if (port < 1 || port > PortCount(*hubDir)) return false;
    const auto dir = DeviceOnPort(hub.name, port);
    if (!dir) return false;
    const std::string child = ChildName(hub.name, port);
    if (driverKey) return WriteNameRecord(buffer, outSize, NODE_NAME_HEAD, DriverKey(child, *dir), returned);
    if (!IsHub(*dir)) return false;
    return WriteNameRecord(buffer, outSize, NODE_NAME_HEAD, child, returned);
}

bool SysfsUsbSource::Descriptor(const Target& hub, uint8_t* buffer, uint32_t inSize, uint32_t outSize,
                                uint32_t& returned) const {
    const auto hubDir = DeviceDir(hub.name);
    if (!hubDir || inSize < DESCRIPTOR_REQUEST_SIZE || outSize < DESCRIPTOR_REQUEST_SIZE) return false;
    const uint32_t port = GetLE32(buffer);
    // The request holds the port at 0, the descriptor type and index at 6, the language at 8 and
    // the wanted length at 10. The language is not read, since sysfs has one text for each
    // attribute.
    const uint16_t value = GetLE16(buffer + 6);
    const uint16_t length = GetLE16(buffer + 10);
    if (port < 1 || port > PortCount(*hubDir)) return false;
    const auto dir = DeviceOnPort(hub.name, port);
    if (!dir) return false;
    const std::string bytes = m_sysfs.ReadBytes(*dir / "descriptors", kDescriptorsCap).value_or("");
    const auto device = DeviceDescriptorIn(bytes);
    // Needed for every type, as the string branch finds its attribute through the index bytes of
    // this descriptor.
    if (!device) return false;

    // A value of 0x0302 asks for type 3, index 2.
    const auto type = static_cast<uint8_t>(value >> 8);
    const auto index = static_cast<uint8_t>(value);
    std::string data;
    if (type == kDeviceDescriptorType && index == 0) {
        data.assign(device->begin(), device->end());
    } else if (type == kConfigurationDescriptorType) {
        auto set = ConfigurationSetIn(bytes, index);
        if (!set) return false;
        data = std::move(*set);
    } else if (type == kStringDescriptorType && index == 0) {
        // String index 0 is the table of languages: length 4, type 3, then US English as the bytes
        // 09 04.
        data = {4, static_cast<char>(kStringDescriptorType), static_cast<char>(kLanguageEnglishUs & 0xFF),
                static_cast<char>(kLanguageEnglishUs >> 8)};
    } else if (type == kStringDescriptorType) {
        constexpr std::array<std::pair<uint32_t, const char*>, 3> kSources = {{
            {DEVICE_DESCRIPTOR_MANUFACTURER_INDEX, "manufacturer"},
            {DEVICE_DESCRIPTOR_PRODUCT_INDEX, "product"},
            {kSerialNumberIndexOffset, "serial"},
        }};
        std::optional<std::string> text;
        for (const auto& [offset, attribute] : kSources) {
            // The first attribute with this index and readable text wins. If two attributes share
            // an index and the first file is missing, the second is tried.
            if ((*device)[offset] == index && !text) text = m_sysfs.ReadText(*dir / attribute);
        }
        if (!text) return false;
        const std::vector<uint8_t> descriptor = StringDescriptor(*text);
        data.assign(descriptor.begin(), descriptor.end());
    } else {
        return false;
    }
    // A short request gets only the start of the data: 9 bytes asked of a 25-byte set return 9.
    // The subtraction cannot wrap, because outSize was checked against the header size above.
    const size_t count = std::min<size_t>({length, data.size(), outSize - DESCRIPTOR_REQUEST_SIZE});
    std::memcpy(buffer + DESCRIPTOR_REQUEST_SIZE, data.data(), count);
    returned = DESCRIPTOR_REQUEST_SIZE + static_cast<uint32_t>(count);
    return true;
}

}  // namespace tolvane

// The USB tree walk, the string and configuration descriptor checks and CollectUsbDevices, over a
// USB stack whose every answer comes from the input.
//
// Each call of the source takes its answer from the front of the input:
//   HostControllerPath   one byte; low two bits 0: no more controllers (at most 4)
//   OpenUsbDeviceInterfaces  one byte; bit 0: the set opens
//   UsbDeviceInterface   one byte; % 4: 0 no more items, 1 this index fails, else an item whose
//                        bits 2-5 say which of friendly name, description, driver key and path
//                        it has, each then given as text (below); at most 16 items
//   OpenDevice           one byte; % 8 == 0: does not open
//   DeviceIoControl      one mode byte; % 4: 0 fails, 1 raw: a 16-bit count n, then n bytes are
//                        the answer (bit 2 set: n bytes returned, else a 16-bit returned count
//                        follows), 2 and 3: a well-formed answer to the request, its fields taken
//                        from the input; bit 2 set: with its lengths and counts taken from the
//                        input as well
// Text: one byte t, then t bytes (t < 0xF0), or one of 16 names that recur in a real system.
// An input used up answers every call with a failure.
//
// Checked: the calls are made on open handles only, every handle and the interface set are
// released, the buffers are as large as the calls say, the stored descriptors passed their
// checks, and the records have the counts, sizes and texts the rules allow.
#include <cstring>
#include <map>
#include <set>

#include "discovery/win32/usb_identification.h"
#include "discovery/win32/usb_le.h"
#include "discovery/win32/usb_tree.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/support/fake_sources.h"

namespace {

using namespace tolvane;
using fuzz::Check;
using fuzz::FuzzInput;

// HostControllerPath compares the index with this before it reads a byte, so a question for index
// 4 ends the list and leaves the input where it was.
constexpr uint32_t kMaxControllers = 4;
// This counts indexes, not items: an index that answers Failed uses one up too, so the enumeration
// ends at index 16 whatever the input holds.
constexpr uint32_t kMaxInterfaces = 16;
// A text's first byte from here up is an index into kNames instead of a length. 0xF0 + 16 is
// 0x100, one past the largest byte, so t - 0xF0 stays within 0 to 15. Literal texts therefore have
// at most 239 bytes.
constexpr uint8_t kCannedText = 0xF0;

// Inputs refer to these by position, so reordering them changes what an existing input means.
// There must be 16: a missing entry would be a null pointer, from which Text() cannot build a
// string. The first and third differ only in letter case, so the input can produce driver keys
// that are equal except for case.
const char* const kNames[16] = {
    "{36fc9e60-c465-11cf-8056-444553540000}\\0000",
    "{36fc9e60-c465-11cf-8056-444553540000}\\0001",
    "{36FC9E60-C465-11CF-8056-444553540000}\\0000",
    "Quarnel Debug Probe (ttyACM0) (COM65)",
    "USB Serial Device (COM7)",
    "Quarnel Pty Ltd",
    "Quarnel Debug Probe",
    "USB#ROOT_HUB30#4&1a2b3c4d&0&0#{f18a0e88-c30c-11d0-8815-00a0c906bed8}",
    "USB#VID_05E3&PID_0608#5&2b3c4d5e&0&3#{f18a0e88-c30c-11d0-8815-00a0c906bed8}",
    "{3abf6f2d-71c4-462a-8a92-1e6861e6af27}\\0003",
    "USB Composite Device",
    "COM12",
    "",
    "Qu\xc3\xa4rnel \xe2\x80\x94 Debug (COM5)",
    // 300 characters: longer than a record's text field.
    "Quarnel Debug Probe with a very long friendly name that goes on and on (COM66) "
    "and on and on and on and on and on and on and on and on and on and on and on and on and on "
    "and on and on and on and on and on and on and on and on and on and on and on and on and on "
    "and on and on and on and on and on and on and on and on and on and on and on and on and on!",
    "\\\\.\\COM3",
};

bool ValidUtf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<uint8_t>(text[i]);
        const size_t extra = c < 0x80             ? 0
                             : (c & 0xE0) == 0xC0 ? 1
                             : (c & 0xF0) == 0xE0 ? 2
                             : (c & 0xF8) == 0xF0 ? 3
                                                  : 4;
        if (extra > 3) return false;
        for (size_t k = 1; k <= extra; ++k) {
            if (i + k >= text.size() || (static_cast<uint8_t>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        i += extra + 1;
    }
    return true;
}

class FuzzUsbSource final : public UsbHostSource {
public:
    explicit FuzzUsbSource(FuzzInput& input) : m_in(input) {}

    std::optional<std::string> HostControllerPath(uint32_t index) override {
        // The index is tested first, so a question past the limit reads nothing. RecordingSource
        // has to stay in step with this.
        if (index >= kMaxControllers || (m_in.Byte() & 3) == 0) return std::nullopt;
        // The "hc" prefix is what OpenDevice accepts as a controller path.
        return "hc" + std::to_string(index);
    }

    bool OpenUsbDeviceInterfaces() override {
        Check(!interfacesOpen, "the interface set was opened twice");
        // The flag is set only on success, so trying again after a failed open does not count as
        // opening twice.
        if ((m_in.Byte() & 1) == 0) return false;
        interfacesOpen = true;
        return true;
    }

    Fetch UsbDeviceInterface(uint32_t index, UsbInterfaceDevice& device) override {
        Check(interfacesOpen, "an interface read from a set that is not open");
        if (index >= kMaxInterfaces) return Fetch::NoMoreItems;
        const uint8_t b = m_in.Byte();
        if (b % 4 == 0) return Fetch::NoMoreItems;
        if (b % 4 == 1) return Fetch::Failed;
        // The low two bits have already chosen an item, so the fields use bits 2 to 5. With b =
        // 0x16 the low bits are 2, and bits 2 and 4 ask for a friendly name and a driver key. The
        // texts follow in this order in the input, and RecordingSource writes them in the same
        // order.
        if (b & 0x04) device.friendlyName = Text();
        if (b & 0x08) device.deviceDescription = Text();
        if (b & 0x10) device.driverKey = Text();
        if (b & 0x20) device.devicePath = Text();
        return Fetch::Item;
    }

    void CloseUsbDeviceInterfaces() override {
        Check(interfacesOpen, "the interface set was closed but not open");
        interfacesOpen = false;
    }

    std::optional<UsbHandle> OpenDevice(const std::string& path) override {
        // rfind with position 0 is a prefix test. The result is stored with the handle and later
        // decides whether DeviceIoControl answers as a hub or as a controller.
        const bool hub = path.rfind("\\\\.\\", 0) == 0;
        Check(hub || path.rfind("hc", 0) == 0, "opened a path that is neither a controller nor a hub");
        // Hub names come from the input and may contain any byte, while a real open call would
        // stop reading the path at the first NUL.
        Check(path.find('\0') == std::string::npos, "a device path with a NUL inside");
        // This comes after the checks, so a bad path is reported even when the open would have
        // failed.
        if (m_in.Byte() % 8 == 0) return std::nullopt;
        // Numbers are not reused within a run, so a stale handle cannot match a device opened
        // later and is caught by the lookups in m_open.
        const UsbHandle handle = m_nextHandle++;
        m_open[handle] = hub;
        return handle;
    }

    void CloseDevice(UsbHandle handle) override {
        Check(m_open.erase(handle) == 1, "closed a handle that is not open");
    }

    bool DeviceIoControl(UsbHandle handle, uint32_t code, uint8_t* buffer, uint32_t inSize, uint32_t outSize,
                         uint32_t& returned) override {
        const auto it = m_open.find(handle);
        Check(it != m_open.end(), "I/O control on a handle that is not open");
        Check(outSize <= DESCRIPTOR_REQUEST_SIZE + 0xFFFF && inSize <= outSize,
              "I/O control buffer sizes out of reason");
        // The buffer must hold what the call says: touch its first and last bytes.
        volatile uint8_t* touch = buffer;
        if (outSize > 0) touch[outSize - 1] = touch[outSize - 1];
        if (inSize > 0) touch[0] = touch[0];
        returned = 0;
        const uint8_t mode = m_in.Byte();
        switch (mode % 4) {
        case 0: return false;
        case 1: {
            const size_t count = std::min<size_t>(outSize, m_in.U16());
            const auto bytes = m_in.Bytes(count);
            std::copy(bytes.begin(), bytes.end(), buffer);
            returned = (mode & 4) ? static_cast<uint32_t>(count) : m_in.U16() % (outSize + 1);
            return true;
        }
        default:
            return it->second ? AnswerHub(code, buffer, outSize, returned, (mode & 4) != 0)
                              : AnswerController(code, buffer, outSize, returned, (mode & 4) != 0);
        }
    }

    // Public because the harness reads it after ReleaseUsbTree to see that the set was closed.
    bool interfacesOpen = false;
    size_t OpenHandles() const { return m_open.size(); }

private:
    // A first byte of 5 takes the next five bytes as they are, 0 gives an empty text, and 0xF3
    // gives kNames[3].
    std::string Text() {
        const uint8_t t = m_in.Byte();
        if (t >= kCannedText) return kNames[t - kCannedText];
        return m_in.Text(t);
    }

    // A name record: `head` bytes ending in ActualLength, then the UTF-16 name and its NUL.
    bool AnswerName(uint32_t head, uint8_t* buffer, uint32_t outSize, uint32_t& returned, bool loose) {
        // The length field occupies the last four bytes of the head, so a smaller buffer has no
        // room for it.
        if (outSize < head) return false;
        const std::string name = Text();
        // The size is in bytes and includes the terminator: "COM12" gives head + 2 * 6 = head +
        // 12. A loose answer replaces it with any 16-bit value, unrelated to the name that is
        // written.
        uint32_t actual = head + 2 * static_cast<uint32_t>(name.size() + 1);
        if (loose) actual = m_in.U16();
        PutLE32(buffer + head - 4, actual);
        // Stops before a unit that would not fit whole. With a head of 4 and outSize 8, units 0
        // and 1 fill bytes 4 to 7 and unit 2 would need byte 9. Each byte of the name becomes its
        // own unit, so a two-byte UTF-8 character arrives as two units.
        for (size_t i = 0; i < name.size() && head + 2 * i + 1 < outSize; ++i) {
            PutLE16(buffer + head + 2 * i, static_cast<uint8_t>(name[i]));
        }
        // In a short buffer the terminator is left out, while ActualLength still gives the full
        // size. A caller can thus ask with a small buffer first and then again with one that is
        // large enough.
        if (head + 2 * name.size() + 1 < outSize) PutLE16(buffer + head + 2 * name.size(), 0);
        // In a loose answer `actual` can be smaller than the head, so the caller may be told that
        // not even the length field was returned.
        returned = std::min(outSize, actual);
        return true;
    }

    // Both name queries have the same record layout, so one helper answers them; any other code
    // fails without reading more input.
    bool AnswerController(uint32_t code, uint8_t* buffer, uint32_t outSize, uint32_t& returned, bool loose) {
        if (code != USB_QUERY_HCD_DRIVERKEY_NAME && code != USB_QUERY_ROOT_HUB_NAME) return false;
        return AnswerName(HCD_NAME_HEAD, buffer, outSize, returned, loose);
    }

    bool AnswerHub(uint32_t code, uint8_t* buffer, uint32_t outSize, uint32_t& returned, bool loose) {
        switch (code) {
        case USB_QUERY_NODE_INFORMATION:
            Check(outSize >= USB_NODE_INFORMATION_SIZE, "node information buffer too small");
            std::memset(buffer, 0, USB_NODE_INFORMATION_SIZE);
            buffer[4] = 9;
            buffer[5] = 0x29;
            buffer[NODE_INFO_NUMBER_OF_PORTS] = loose ? m_in.Byte() : static_cast<uint8_t>(m_in.Byte() % 5);
            returned = USB_NODE_INFORMATION_SIZE;
            return true;
        case USB_QUERY_CONNECTION_INFORMATION_EX:
        case USB_QUERY_CONNECTION_INFORMATION: {
            Check(outSize >= CONNECTION_INFO_SIZE, "connection information buffer too small");
            Check(GetLE32(buffer) >= 1, "connection information asked for port 0");
            std::memset(buffer + 4, 0, CONNECTION_INFO_SIZE - 4);
            const uint8_t flags = m_in.Byte();
            uint8_t* descriptor = buffer + CONNECTION_INFO_DESCRIPTOR;
            if (loose) {
                const auto bytes = m_in.Bytes(DEVICE_DESCRIPTOR_SIZE);
                std::copy(bytes.begin(), bytes.end(), descriptor);
            } else {
                descriptor[0] = DEVICE_DESCRIPTOR_SIZE;
                descriptor[1] = 1;
                PutLE16(descriptor + DEVICE_DESCRIPTOR_VENDOR, m_in.U16());
                PutLE16(descriptor + DEVICE_DESCRIPTOR_PRODUCT, m_in.U16());
                descriptor[DEVICE_DESCRIPTOR_MANUFACTURER_INDEX] = static_cast<uint8_t>(m_in.Byte() % 4);
                descriptor[DEVICE_DESCRIPTOR_PRODUCT_INDEX] = static_cast<uint8_t>(m_in.Byte() % 4);
            }
            PutLE32(buffer + CONNECTION_INFO_STATUS, flags & 3);
            buffer[CONNECTION_INFO_IS_HUB] = (flags & 4) ? 1 : 0;
            buffer[CONNECTION_INFO_SPEED] = (flags & 8) ? 1 : 0;
            returned = CONNECTION_INFO_SIZE;
            return true;
        }
        case USB_QUERY_CONNECTION_DRIVERKEY_NAME:
        case USB_QUERY_CONNECTION_NAME: return AnswerName(NODE_NAME_HEAD, buffer, outSize, returned, loose);
        case USB_QUERY_DESCRIPTOR_FROM_CONNECTION: return AnswerDescriptor(buffer, outSize, returned, loose);
        default: return false;
        }
    }

    bool AnswerDescriptor(uint8_t* buffer, uint32_t outSize, uint32_t& returned, bool loose) {
        Check(outSize >= DESCRIPTOR_REQUEST_SIZE, "descriptor request without room for its head");
        const uint16_t value = GetLE16(buffer + 6);
        const uint16_t wLength = GetLE16(buffer + 10);
        Check(uint32_t{wLength} <= outSize - DESCRIPTOR_REQUEST_SIZE,
              "descriptor request asks for more than its buffer holds");
        std::vector<uint8_t> answer;
        if ((value >> 8) == 2) {
            const uint16_t total =
                loose ? m_in.U16() : (wLength == 9 ? static_cast<uint16_t>(9 + m_in.Byte()) : wLength);
            answer = {9, 2, static_cast<uint8_t>(total), static_cast<uint8_t>(total >> 8)};
            const auto rest = m_in.Bytes(total > 4 ? std::min<size_t>(total - 4, 64) : 0);
            answer.insert(answer.end(), rest.begin(), rest.end());
            answer.resize(std::max<size_t>(total, 4), 0);
        } else if ((value >> 8) == 3) {
            std::vector<uint16_t> units;
            if ((value & 0xFF) == 0) {
                const size_t languages = m_in.Byte() % 4;
                for (size_t i = 0; i < languages; ++i) units.push_back(m_in.U16());
            } else {
                for (char c : Text()) units.push_back(static_cast<uint8_t>(c));
                if (units.size() > 126) units.resize(126);
            }
            answer.assign(2 + 2 * units.size(), 0);
            answer[0] = static_cast<uint8_t>(answer.size());
            answer[1] = 3;
            for (size_t i = 0; i < units.size(); ++i) PutLE16(answer.data() + 2 + 2 * i, units[i]);
            if (loose) {
                answer[0] = m_in.Byte();
                answer[1] = m_in.Byte();
            }
        } else {
            return false;
        }
        const size_t count = std::min<size_t>(answer.size(), wLength);
        std::copy(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(count),
                  buffer + DESCRIPTOR_REQUEST_SIZE);
        returned = static_cast<uint32_t>(DESCRIPTOR_REQUEST_SIZE + count);
        if (loose) returned = m_in.U16() % (outSize + 1);
        return true;
    }

    FuzzInput& m_in;
    std::map<UsbHandle, bool> m_open;  // handle -> is a hub
    UsbHandle m_nextHandle = 1;
};

// Both lists are optional, and their absence is accepted. When present, they must have passed the
// checks that the walk applies before it stores them.
void CheckPortRecords(const PortRecords& port) {
    if (port.configurationRequest) {
        const auto& request = *port.configurationRequest;
        // The size comes first, because the next check reads the total at offset 2 of the
        // descriptor. A total of 41 must be stored as the request head plus exactly 41 bytes.
        Check(request.size() >= DESCRIPTOR_REQUEST_SIZE + 9, "stored configuration descriptor too short");
        Check(GetLE16(request.data() + DESCRIPTOR_REQUEST_SIZE + 2) == request.size() - DESCRIPTOR_REQUEST_SIZE,
              "stored configuration descriptor's wTotalLength disagrees with its size");
    }
    if (port.strings) {
        // front() below needs a non-empty list.
        Check(!port.strings->empty(), "a string list without its language table");
        Check(port.strings->front().descriptorIndex == 0 && port.strings->front().languageId == 0,
              "a string list that does not start with the language table");
        for (const auto& node : *port.strings) {
            const auto& d = node.descriptor;
            // The size test must precede the reads of d[0] and d[1]. A string is a two-byte head
            // plus two bytes per unit, hence the even size: "Probe" takes 2 + 10 = 12 bytes with
            // d[0] = 12.
            Check(d.size() >= 2 && d.size() == d[0] && d.size() % 2 == 0 && d[1] == 3,
                  "a stored string descriptor that fails the checks");
        }
    }
}

void CheckTree(const UsbTree& tree, uint32_t built) {
    Check(built == tree.connectedCount, "BuildUsbTree returned another count than it recorded");
    std::set<std::string> keys;
    for (const auto& controller : tree.hostControllers) {
        Check(controller->kind == NODE_HOST_CONTROLLER, "controller node of another kind");
        Check(keys.insert(controller->driverKeyName).second, "a controller listed twice");
    }
    for (const auto& hub : tree.rootHubs) {
        Check(hub->kind == NODE_ROOT_HUB && !hub->port, "root hub list holds another kind");
        Check(hub->hubName.size() < USB_NAME_LIMIT, "hub name over the limit");
    }
    for (const auto& hub : tree.externalHubs) {
        Check(hub->kind == NODE_EXTERNAL_HUB && hub->port, "external hub list holds another kind");
        Check(hub->hubName.size() < USB_NAME_LIMIT, "hub name over the limit");
        CheckPortRecords(*hub->port);
    }
    for (const auto& device : tree.devices) {
        Check(device->kind == NODE_DEVICE, "device list holds another kind");
        Check(!device->port.DeviceIsHub(), "a hub port stands in the device list");
        if (device->interfaceEntry != nullptr) {
            bool found = false;
            for (const auto& entry : tree.deviceInterfaces.entries)
                found = found || entry.get() == device->interfaceEntry;
            Check(found, "a device's interface entry is not in the snapshot");
        }
        if (device->port.ConnectionStatus() != DEVICE_CONNECTED) {
            Check(!device->port.configurationRequest && !device->port.strings,
                  "descriptors read from a port not connected");
        }
        if (!device->port.configurationRequest)
            Check(!device->port.strings, "strings read without a configuration descriptor");
        CheckPortRecords(device->port);
    }
}

void CheckRecords(const UsbTree& tree, const std::vector<UsbDeviceRecord>& records) {
    std::vector<const UsbDeviceNode*> connected;
    if (tree.connectedCount > 0) {
        for (const auto& device : tree.devices) {
            if (device->port.ConnectionStatus() == DEVICE_CONNECTED) connected.push_back(device.get());
        }
    }
    Check(records.size() == connected.size(), "not one record per connected device");
    for (size_t i = 0; i < records.size(); ++i) {
        const UsbDeviceRecord& record = records[i];
        const uint8_t* descriptor = connected[i]->port.DeviceDescriptor();
        Check(record.kind == NODE_DEVICE, "record of another kind");
        Check(record.vendorId == GetLE16(descriptor + DEVICE_DESCRIPTOR_VENDOR) &&
                  record.productId == GetLE16(descriptor + DEVICE_DESCRIPTOR_PRODUCT),
              "record's ids differ from the device descriptor");
        for (const std::string* text :
             {&record.manufacturer, &record.product, &record.serialNumber, &record.deviceName}) {
            Check(text->size() <= USB_RECORD_TEXT_MAX, "record text longer than 255 bytes");
        }
        for (const std::string* text : {&record.manufacturer, &record.product, &record.serialNumber}) {
            Check(text->find('\0') == std::string::npos, "device string with a NUL inside");
            Check(ValidUtf8(*text), "device string is not whole characters");
        }
        if (descriptor[DEVICE_DESCRIPTOR_MANUFACTURER_INDEX] == 0)
            Check(record.manufacturer.empty(), "manufacturer without an index");
        if (descriptor[DEVICE_DESCRIPTOR_PRODUCT_INDEX] == 0) Check(record.product.empty(), "product without an index");
        if (descriptor[DEVICE_DESCRIPTOR_SERIAL_NUMBER_INDEX] == 0)
            Check(record.serialNumber.empty(), "serial number without an index");
        if (connected[i]->interfaceEntry == nullptr)
            Check(record.deviceName.empty(), "device name without an interface");
    }
}

// ---- Seeds: the test's table-driven bus, its answers recorded in the input's layout.

class RecordingSource final : public UsbHostSource {
public:
    // Forwards each call to the bus and writes the bytes from which FuzzUsbSource gives the same
    // kind of answer. The recording replays correctly only while both classes agree on what each
    // call reads.
    explicit RecordingSource(testing::FakeUsbSource& bus) : m_bus(bus) {}
    fuzz::SeedWriter out;

    std::optional<std::string> HostControllerPath(uint32_t index) override {
        auto path = m_bus.HostControllerPath(index);
        out.Byte(path ? 1 : 0);
        return path;
    }
    bool OpenUsbDeviceInterfaces() override {
        const bool opened = m_bus.OpenUsbDeviceInterfaces();
        out.Byte(opened ? 1 : 0);
        return opened;
    }
    Fetch UsbDeviceInterface(uint32_t index, UsbInterfaceDevice& device) override {
        const Fetch fetched = m_bus.UsbDeviceInterface(index, device);
        if (fetched != Fetch::Item) {
            out.Byte(fetched == Fetch::NoMoreItems ? 0 : 1);
            return fetched;
        }
        const std::optional<std::string>* fields[4] = {&device.friendlyName, &device.deviceDescription,
                                                       &device.driverKey, &device.devicePath};
        uint8_t b = 2;
        for (int i = 0; i < 4; ++i) {
            if (fields[i]->has_value()) b = static_cast<uint8_t>(b | (4 << i));
        }
        out.Byte(b);
        for (const auto* field : fields) {
            if (field->has_value()) out.Byte(static_cast<uint8_t>((*field)->size())).Text(**field);
        }
        return fetched;
    }
    void CloseUsbDeviceInterfaces() override { m_bus.CloseUsbDeviceInterfaces(); }
    std::optional<UsbHandle> OpenDevice(const std::string& path) override {
        const auto handle = m_bus.OpenDevice(path);
        out.Byte(handle ? 1 : 0);
        return handle;
    }
    void CloseDevice(UsbHandle handle) override { m_bus.CloseDevice(handle); }
    bool DeviceIoControl(UsbHandle handle, uint32_t code, uint8_t* buffer, uint32_t inSize, uint32_t outSize,
                         uint32_t& returned) override {
        if (!m_bus.DeviceIoControl(handle, code, buffer, inSize, outSize, returned)) {
            out.Byte(0);
            return false;
        }
        out.Byte(1 | 4).U16(static_cast<uint16_t>(returned)).Bytes(std::vector<uint8_t>(buffer, buffer + returned));
        return true;
    }

private:
    testing::FakeUsbSource& m_bus;
};

// Running the real walk puts the answers in the order in which the fuzz target will ask for them.
// CollectUsbDevices takes no source, so it adds nothing to record.
std::vector<uint8_t> Record(testing::FakeUsbSource& bus) {
    RecordingSource recorder(bus);
    UsbTree tree;
    BuildUsbTree(tree, recorder);
    ReleaseUsbTree(tree, recorder);
    return recorder.out.Result();
}

void WriteSeeds(const std::filesystem::path& dir) {
    using namespace testing;
    {
        // A maker's probe and another device on a root hub, an empty port, and a hub with a probe.
        FakeUsbSource bus;
        bus.interfaces = {
            InterfaceDevice("{36fc9e60-c465-11cf-8056-444553540000}\\0000", "Quarnel Debug Probe (ttyACM0) (COM65)"),
            InterfaceDevice("{36fc9e60-c465-11cf-8056-444553540000}\\0001", std::nullopt, "USB Serial Device"),
            InterfaceDevice("k-hub-dev", "Quarnel Debug Probe (COM12)")};
        bus.controllers.push_back({"{3abf6f2d-71c4-462a-8a92-1e6861e6af27}\\0003", "ROOT", true});
        bus.hubs["ROOT"].ports = {
            ConnectedDevice("{36fc9e60-c465-11cf-8056-444553540000}\\0000", u"Quarnel Pty Ltd", u"Quarnel Debug Probe"),
            ConnectedDevice("{36FC9E60-C465-11CF-8056-444553540000}\\0001", u"Other Maker", u"Serial Adapter"),
            FakeUsbPort{}, HubPort("k-hub", "HUB1")};
        bus.hubs["HUB1"].ports = {ConnectedDevice("k-hub-dev", u"Quarnel Pty Ltd", u"Probe")};
        fuzz::WriteSeed(dir, "probe-device-and-hub", Record(bus));
    }
    {
        // Two languages, a manufacturer string only, a failed enumeration and a legacy answer.
        FakeUsbSource bus;
        bus.interfaces = {InterfaceDevice("d1", "USB Serial Device (COM7)")};
        bus.controllers.push_back({"HC", "ROOT", true});
        FakeUsbPort twoLanguages = ConnectedDevice("d1", u"Quarnel Pty Ltd", u"Probe");
        twoLanguages.strings[{0, 0}] = LanguageTable({0x0407, 0x0409});
        twoLanguages.strings[{1, 0x0407}] = StringDescriptor(u"Quarnel GmbH");
        twoLanguages.strings[{2, 0x0407}] = StringDescriptor(u"Sonde");
        FakeUsbPort manufacturerOnly = ConnectedDevice("d2", u"Quarnel Pty Ltd", u"");
        manufacturerOnly.deviceDescriptor[15] = 0;
        FakeUsbPort failed;
        failed.status = 2;
        failed.driverKey = "d3";
        FakeUsbPort legacy = ConnectedDevice("d4", u"Old", u"Thing");
        legacy.exQueryFails = true;
        legacy.lowSpeed = true;
        bus.hubs["ROOT"].ports = {twoLanguages, manufacturerOnly, failed, legacy};
        fuzz::WriteSeed(dir, "languages-and-odd-ports", Record(bus));
    }
    {
        // The controller listed twice, and one without a root hub.
        FakeUsbSource bus;
        bus.controllers.push_back({"HC0", "ROOT0", true});
        bus.controllers.push_back({"HC0", "ROOT0", true});
        bus.controllers.push_back({"HC1", "", true});
        bus.hubs["ROOT0"].ports = {ConnectedDevice("x", u"Quarnel Pty Ltd", u"Probe")};
        fuzz::WriteSeed(dir, "repeated-controller", Record(bus));
    }
    fuzz::WriteSeed(dir, "nothing", {});
}

}  // namespace

// libFuzzer calls this once before the first input. When a seed directory is given, the process
// writes the seeds and exits without fuzzing.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const auto dir = fuzz::SeedDirectory()) {
        WriteSeeds(*dir);
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput input(data, size);
    FuzzUsbSource source(input);
    UsbTree tree;
    const uint32_t built = BuildUsbTree(tree, source);
    // Device handles must already be closed when the walk returns, whereas the interface set is
    // only required to be closed after the release.
    Check(source.OpenHandles() == 0, "the walk left a device handle open");
    CheckTree(tree, built);

    std::vector<UsbDeviceRecord> records(1);  // a stale record that the collection must drop
    CollectUsbDevices(tree, records);
    // Needs the tree as well as the records, so it has to come before the release.
    CheckRecords(tree, records);

    ReleaseUsbTree(tree, source);
    Check(tree.devices.empty() && tree.rootHubs.empty() && tree.externalHubs.empty() && tree.hostControllers.empty() &&
              tree.deviceInterfaces.entries.empty() && tree.connectedCount == 0,
          "a released tree still holds records");
    Check(!source.interfacesOpen, "the interface set was not released");
    return 0;
}

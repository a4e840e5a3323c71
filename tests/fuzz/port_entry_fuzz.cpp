// Port entries built from any property values, and the port list built from those entries.
//
// Input: a flags byte (bit 0: the filter is on), the 16-bit COM number the list keeps, a count
// of USB devices (% 4), each a manufacturer choice byte and its interface's friendly name
// (text), then the devices of the two port classes. Each class lists devices until a byte
// whose value % 4 is 0 (no more items) or 1 (the walk fails); any other value is a device, at
// most 12 per class, whose friendly name, service and "PortName" follow in that order, each:
//   a mode byte; % 4: 0 the read fails, 1 a string (text, NUL-terminated), 2 raw bytes (a
//   16-bit count % 1100, then the bytes, no NUL added), 3 another data type (a 32-bit type,
//   then text); bit 2 set: the reported size is a 16-bit value from the input, whatever was
//   written. A value longer than the 1024-byte buffer fails to read, as the platform does.
// Text: one byte t, then t bytes (t < 0xF0), or one of 16 names seen in real systems.
//
// Checked: every value stays within its buffer; each entry handed on is the one the
// entry-building rules give for the values read (written here from the rules); the properties
// are read in their fixed order; and the port list keeps "<None>" at position 0 with data 0,
// lists only ports of number 1 and up, each once, with the maker's label when the filter is
// on, with every control code written out, and selects what the selection rules say.
#include <cctype>
#include <cstring>
#include <limits>

#include "discovery/com_port_combo.h"
#include "discovery/display_safe.h"
#include "discovery/sorted_list_model.h"
#include "discovery/win32/port_enumeration.h"
#include "discovery/win32/windows_port_list.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/support/fake_sources.h"

namespace {

using namespace tolvane;
using fuzz::Check;
using fuzz::FuzzInput;

constexpr uint8_t kCannedText = 0xF0;
constexpr size_t kMaxDevices = 12;

const char* const kNames[16] = {
    "USB Serial Device (COM7)",
    "Communications Port (COM1)",
    "COM12",
    "COM3",
    "Serial",
    "usbser",
    "SERIAL",
    "LPT1",
    "Quarnel Debug Probe (ttyACM0) (COM65)",
    "Device (COM5",
    "com4",
    "COM",
    "COM 5",
    "COM-3",
    "COM99999999999",
    "Printer Port (LPT1)",
};

std::string Text(FuzzInput& in) {
    const uint8_t t = in.Byte();
    if (t >= kCannedText) return kNames[t - kCannedText];
    return in.Text(t);
}

struct PropertyAnswer {
    bool succeeds = false;
    uint32_t type = PROPERTY_TYPE_STRING;
    std::vector<uint8_t> bytes;
    uint32_t reportedSize = 0;
};

struct PortDevice {
    PropertyAnswer properties[3];  // friendly name, service, "PortName"
};

struct PortClassAnswers {
    std::vector<PortDevice> devices;
    bool walkFails = false;
};

PropertyAnswer DecodeProperty(FuzzInput& in) {
    PropertyAnswer answer;
    const uint8_t mode = in.Byte();
    switch (mode % 4) {
    case 0: return answer;
    case 1: {
        const std::string text = Text(in);
        answer.bytes.assign(text.begin(), text.end());
        answer.bytes.push_back(0);
        break;
    }
    case 2: answer.bytes = in.Bytes(in.U16() % 1100); break;
    default: {
        answer.type = in.U32();
        if (answer.type == PROPERTY_TYPE_STRING) answer.type = 7;  // REG_MULTI_SZ
        const std::string text = Text(in);
        answer.bytes.assign(text.begin(), text.end());
        answer.bytes.push_back(0);
        break;
    }
    }
    answer.succeeds = answer.bytes.size() <= PORT_PROPERTY_BUFFER_SIZE;
    answer.reportedSize = (mode & 4) ? in.U16() : static_cast<uint32_t>(answer.bytes.size());
    return answer;
}

PortClassAnswers DecodeClass(FuzzInput& in) {
    PortClassAnswers answers;
    while (answers.devices.size() < kMaxDevices) {
        const uint8_t b = in.Byte();
        if (b % 4 == 0) break;
        if (b % 4 == 1) {
            answers.walkFails = true;
            break;
        }
        PortDevice device;
        for (auto& property : device.properties) property = DecodeProperty(in);
        answers.devices.push_back(std::move(device));
    }
    return answers;
}

class TablePortSource final : public PortDeviceSource {
public:
    PortClassAnswers classes[2];

    bool OpenClass(PortClass portClass) override {
        Check(m_current == nullptr, "a port class opened while another is open");
        m_current = &classes[portClass == PortClass::ComPortInterface ? 0 : 1];
        return true;
    }
    Fetch FetchDevice(uint32_t index) override {
        Check(m_current != nullptr, "a device fetched from a class that is not open");
        Check(m_device == nullptr || m_nextRead == 3, "a device left before all its properties were read");
        m_device = nullptr;
        if (index < m_current->devices.size()) {
            m_device = &m_current->devices[index];
            m_nextRead = 0;
            return Fetch::Device;
        }
        return m_current->walkFails ? Fetch::Failed : Fetch::NoMoreItems;
    }
    bool ReadProperty(PortProperty property, uint32_t& type, uint8_t* buffer, uint32_t capacity,
                      uint32_t& size) override {
        Check(m_device != nullptr && m_nextRead < 3, "a property read without a current device");
        static const PortProperty order[3] = {PortProperty::FriendlyName, PortProperty::Service,
                                              PortProperty::PortName};
        Check(property == order[m_nextRead], "properties read out of their fixed order");
        Check(capacity == PORT_PROPERTY_BUFFER_SIZE, "a property buffer of another size");
        volatile uint8_t* touch = buffer;
        touch[capacity - 1] = touch[capacity - 1];
        const PropertyAnswer& answer = m_device->properties[m_nextRead++];
        if (!answer.succeeds) return false;
        std::copy(answer.bytes.begin(), answer.bytes.end(), buffer);
        type = answer.type;
        size = answer.reportedSize;
        return true;
    }
    void CloseClass() override {
        Check(m_current != nullptr, "a port class closed that is not open");
        m_current = nullptr;
        m_device = nullptr;
    }
    const PortDevice* Current() const { return m_device; }

private:
    const PortClassAnswers* m_current = nullptr;
    const PortDevice* m_device = nullptr;
    int m_nextRead = 3;
};

// ---- The entry-building rules, written from their description.

int32_t AtoiSaturating(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::strchr(" \t\n\v\f\r", text[i]) != nullptr && text[i] != '\0') ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(text[i] - '0'), uint64_t{1} << 31);
    }
    if (negative)
        return value >= (uint64_t{1} << 31) ? std::numeric_limits<int32_t>::min() : -static_cast<int32_t>(value);
    return value > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max()
                                                                              : static_cast<int32_t>(value);
}

bool SameIgnoringAsciiCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// A string value: up to its first NUL, within the size read and the buffer (which starts zeroed).
std::string StringValue(const PropertyAnswer& answer) {
    const size_t limit = std::min<size_t>({answer.reportedSize, PORT_PROPERTY_BUFFER_SIZE, answer.bytes.size()});
    std::string text(answer.bytes.begin(), answer.bytes.begin() + static_cast<std::ptrdiff_t>(limit));
    return text.substr(0, text.find('\0'));
}

PortEntry ExpectedEntry(const PortDevice& device) {
    PortEntry entry;
    std::string* fields[3] = {&entry.friendlyName, &entry.service, &entry.portName};
    const uint32_t bits[3] = {PORT_PROP_FRIENDLYNAME, PORT_PROP_SERVICE, PORT_PROP_PORTNAME};
    for (int i = 0; i < 3; ++i) {
        const PropertyAnswer& answer = device.properties[i];
        if (!answer.succeeds) continue;
        entry.propertiesFound |= bits[i];
        if (answer.type == PROPERTY_TYPE_STRING) *fields[i] = StringValue(answer);
    }
    if ((entry.propertiesFound & (PORT_PROP_PORTNAME | PORT_PROP_FRIENDLYNAME)) == PORT_PROP_FRIENDLYNAME) {
        const size_t open = entry.friendlyName.find("(COM");
        const size_t close = open == std::string::npos ? open : entry.friendlyName.find(')', open);
        if (close != std::string::npos) {
            entry.portName = entry.friendlyName.substr(open + 1, close - open - 1);
            entry.propertiesFound |= PORT_PROP_PORTNAME;
        }
    }
    if (!(entry.propertiesFound & PORT_PROP_PORTNAME) || entry.portName.rfind("COM", 0) != 0) return entry;
    const int32_t number = AtoiSaturating(entry.portName.substr(3));
    if (number > 0xFFFF) return entry;  // beyond what an entry's 16 bits carry: no port
    entry.portNumber = number;
    if (!(entry.propertiesFound & PORT_PROP_SERVICE)) {
        entry.service = "Serial";
    } else if (number != 0 && !SameIgnoringAsciiCase(entry.service, "Serial")) {
        entry.portNumber |= PORT_NOT_SERIAL_SERVICE;
    }
    return entry;
}

class CheckingReceiver final : public PortReceiver {
public:
    explicit CheckingReceiver(const TablePortSource& source) : m_source(source) {}
    void AddPort(PortEntry& entry) override {
        Check(m_source.Current() != nullptr, "an entry handed on without a current device");
        const PortEntry expected = ExpectedEntry(*m_source.Current());
        Check(entry.propertiesFound == expected.propertiesFound, "propertiesFound differs from the rules");
        Check(entry.portNumber == expected.portNumber, "portNumber differs from the rules");
        Check(entry.portName == expected.portName, "portName differs from the rules");
        Check(entry.friendlyName == expected.friendlyName, "friendlyName differs from the value read");
        Check(entry.service == expected.service, "service differs from the rules");
    }

private:
    const TablePortSource& m_source;
};

void CheckList(const CComPortCombo& combo, SortedListModel& list, bool completed, int keep) {
    Check(list.Count() >= 1 && list.Text(0) == "<None>" && list.GetItemData(0) == 0, "\"<None>\" is not at position 0");
    const int selected = list.GetCurSel();
    Check(selected >= SortedListModel::NONE && selected < list.Count(), "selection outside the list");
    if (completed) Check(selected >= 0, "nothing selected after a complete rebuild");
    bool keepListed = false;
    for (int i = 1; i < list.Count(); ++i) {
        const uint32_t data = list.GetItemData(i);
        Check(static_cast<int32_t>(data) >= 1 && (data & PORT_NUMBER_MASK) >= 1, "an entry for no port");
        for (int j = 1; j < i; ++j) Check(!SameIgnoringAsciiCase(list.Text(i), list.Text(j)), "a port listed twice");
        Check(IsDisplaySafe(list.Text(i)), "a control code from the system reaches the list");
        if (combo.m_filterMaker) {
            Check(list.Text(i) == MakerPortLabel(static_cast<int>(data & PORT_NUMBER_MASK)),
                  "a maker port without its label");
        }
        keepListed = keepListed || static_cast<int>(data & PORT_NUMBER_MASK) == keep;
    }
    if (combo.m_filterMaker) {
        if (list.Count() > 1) Check(selected == 1, "with the filter on, position 1 is not selected");
    } else if (keepListed) {
        Check(selected > 0 && static_cast<int>(list.GetItemData(selected) & PORT_NUMBER_MASK) == keep,
              "the kept port is listed but not selected");
    } else if (selected > 0) {
        Check(false, "a port other than the kept one is selected");
    }
}

// ---- Seeds.

struct SeedBuilder : fuzz::SeedWriter {
    SeedBuilder& String(const std::string& text) {
        Byte(1).Byte(static_cast<uint8_t>(text.size())).Text(text);
        return *this;
    }
    SeedBuilder& Missing() {
        Byte(0);
        return *this;
    }
    SeedBuilder& Device() {
        Byte(2);
        return *this;
    }
    SeedBuilder& End() {
        Byte(0);
        return *this;
    }
};

void WriteSeeds(const std::filesystem::path& dir) {
    {
        // Filter on: a maker probe naming COM65 and a stranger; ports COM65 (twice) and COM7.
        SeedBuilder s;
        s.Byte(1).U16(0).Byte(2);
        s.Byte(0).Byte(0xF8);  // Quarnel Pty Ltd, "... (COM65)"
        s.Byte(2).Byte(0xF0);  // another maker, "... (COM7)"
        s.Device().String("Quarnel Debug Probe (ttyACM0) (COM65)").String("usbser").Missing();
        s.Device().String("USB Serial Device (COM7)").String("Serial").String("COM7");
        s.End();
        s.Device().String("Quarnel Debug Probe (ttyACM0) (COM65)").Missing().String("COM65");
        s.End();
        fuzz::WriteSeed(dir, "filter-on-maker-probe", s.Result());
    }
    {
        // Filter off, keep COM12: a PortName that wins over the friendly name, a PortName of
        // another type, an LPT port, a friendly name without ")", a lower-case name.
        SeedBuilder s;
        s.Byte(0).U16(12).Byte(0);
        s.Device().String("Communications Port (COM3)").String("Serial").String("COM12");
        s.Device().String("USB Serial Device (COM7)").Missing().Byte(3).U32(7).Byte(4).Text("COM9");
        s.Device().String("Printer Port (LPT1)").String("Parport").String("LPT1");
        s.Device().String("Device (COM5").Missing().Missing();
        s.Device().String("x (com4)").Missing().String("com4");
        s.End();
        s.Device().String("Communications Port (COM3)").String("Serial").String("COM12");
        s.Byte(1);  // the walk fails
        fuzz::WriteSeed(dir, "filter-off-keep-12", s.Result());
    }
    {
        // Values that fill the 1024-byte buffer exactly, one that would overflow it, and one
        // without a NUL.
        SeedBuilder s;
        s.Byte(0).U16(0).Byte(0);
        s.Device().Byte(2).U16(1024).Bytes(std::vector<uint8_t>(1024, 'A'));
        s.Missing().Missing();
        s.Device().Byte(2).U16(1025).Bytes(std::vector<uint8_t>(1025, 'B'));
        s.Missing().Missing();
        s.Device().Byte(2 | 4).U16(7).Text("(COM8)").U16(4000);
        s.Missing().Missing();
        s.End().End();
        fuzz::WriteSeed(dir, "buffer-limits", s.Result());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const auto dir = fuzz::SeedDirectory()) {
        WriteSeeds(*dir);
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const uint8_t flags = in.Byte();
    const int keep = in.U16();

    testing::FakeUsbSource usb;
    usb.controllers.push_back({"HC", "ROOT", true});
    const size_t usbDevices = in.Byte() % 4;
    static const char16_t* const kMakers[3] = {u"Quarnel Pty Ltd", u"QUARNEL PTY LTD", u"Quarnel Pty Ltd."};
    for (size_t i = 0; i < usbDevices; ++i) {
        const std::string key = "key" + std::to_string(i);
        const char16_t* maker = kMakers[in.Byte() % 3];
        usb.interfaces.push_back(testing::InterfaceDevice(key, Text(in)));
        usb.hubs["ROOT"].ports.push_back(testing::ConnectedDevice(key, maker, u"Probe"));
    }

    TablePortSource ports;
    ports.classes[0] = DecodeClass(in);
    ports.classes[1] = DecodeClass(in);

    CheckingReceiver checker(ports);
    Check(EnumeratePorts(checker, ports, PortClass::ComPortInterface) == !ports.classes[0].walkFails,
          "interface class walk result wrong");
    Check(EnumeratePorts(checker, ports, PortClass::PortsSetupClass) == !ports.classes[1].walkFails,
          "setup class walk result wrong");

    SortedListModel list;
    int notices = 0;
    WindowsPortList portList(ports, usb);
    CComPortCombo combo(list, portList, [&notices] { ++notices; });
    combo.m_filterMaker = flags & 1;
    const bool completed = combo.Refresh(keep);
    Check(completed == (!ports.classes[0].walkFails && !ports.classes[1].walkFails), "Refresh result wrong");
    CheckList(combo, list, completed, keep);
    Check(notices >= (list.GetCurSel() >= 0 ? 1 : 0), "a selection made without a notice");
    Check(usb.openHandles == 0 && !usb.interfacesOpen, "the refresh left USB handles open");
    return 0;
}

// Port arrival and removal notices with any content: the dialog's name check, its choice of
// rebuild, and the notices made of udev's tty events.
//
// Input: an event byte (% 4: arrival, removal complete, query remove, or a 32-bit event from
// the input), a flags byte (bit 0: the notice carries data; bit 1: the port of a run is open;
// bit 2: the device type is a port, else bits 3-7 are the device type; bits 4-5 again pick the
// udev action: add, remove, change or bind), the COM number of the run's port (16 bits), then a
// DEV_BROADCAST_PORT_A-like record: its dbcp_size (32 bits) and the bytes of its name field. The
// name is that field's text up to its first NUL, within the record's size and the input. The
// same bytes, whole, are the node of a udev event.
//
// Checked: the name check accepts exactly the names the rules accept, with their number; the
// dialog rebuilds the port list only for an accepted arrival or removal, keeping the port the
// rules say; and every notice made of a tty event names a COM number in 1..65535 that the
// dialog's check reads back and that maps to a node and back to the same number.
#include <cctype>
#include <cstring>
#include <limits>

#include "app/tolvane_dialog.h"
#include "discovery/device_change.h"
#include "discovery/linux/udev_monitor.h"
#include "discovery/win32/windows_port_list.h"
#include "serial/com_number.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/support/fake_sources.h"

namespace {

using namespace tolvane;
using fuzz::Check;
using fuzz::FuzzInput;

constexpr uint32_t kKeptData = 0xBEEF;  // data of the entry selected before the notice
constexpr uint32_t kRecordHead = 12;    // dbcp_size, dbcp_devicetype, dbcp_reserved

class QuietView final : public DialogView {
public:
    int listChanges = 0;
    void SetIcons() override {}
    void SetCaption(const std::string&) override {}
    void EnableControl(int, bool) override {}
    void SetCheck(int, int) override {}
    int GetCheck(int) override { return CHECK_STATE_CHECKED; }
    void SetControlText(int, const std::string&) override {}
    std::string GetControlText(int) override { return {}; }
    void SetProgressRange(int, int) override {}
    void SetProgressPos(int) override {}
    void InvalidateControl(int) override {}
    void PortListChanged() override { ++listChanges; }
    std::optional<std::string> ChooseFile(const std::string&, const std::string&, const std::string&) override {
        return std::nullopt;
    }
    void ShowMessageBox(const std::string&, const std::string&, MessageIcon) override {}
    bool AskYesNo(const std::string&, const std::string&) override { return true; }
    bool EndWindowTitled(const std::string&, int) override { return false; }
    void PostPortSelectionNotice() override {}
    void WakeForWorkerEvents() override {}
    std::string ModuleFileName() override { return "tolvane"; }
};

class FixedPort final : public SerialChannel {
public:
    bool open = false;
    bool Open(int) override { return open; }
    void Close() override { open = false; }
    bool IsOpen() const override { return open; }
    uint32_t ReadAvailable(uint8_t*) override { return 0; }
    void DiscardInput() override {}
    uint32_t WriteFrame(const uint8_t*, uint32_t, uint32_t) override { return 0; }
};

class NoClock final : public Clock {
public:
    uint64_t GetTickCount64() override { return 0; }
    void Sleep(uint32_t) override {}
};

// ---- The rules, written from their description.

int32_t AtoiSaturating(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && text[i] != '\0' && std::strchr(" \t\n\v\f\r", text[i]) != nullptr) ++i;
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

std::optional<int> AcceptedNumber(const std::string& portName) {
    std::string name = portName;
    if (name.size() >= 4 && name.compare(0, 4, "\\\\.\\") == 0) name.erase(0, 4);
    if (name.size() < 3) return std::nullopt;
    for (int i = 0; i < 3; ++i) {
        if (std::toupper(static_cast<unsigned char>(name[i])) != "COM"[i]) return std::nullopt;
    }
    const int32_t number = AtoiSaturating(name.substr(3));
    if (number < 1) return std::nullopt;
    return number;
}

// The path the worker records for the port of a run.
std::string RunPortPath(int number) {
    if (number == 0) return {};
    const std::string name = "COM" + std::to_string(number);
    return number < 10 ? name : "\\\\.\\" + name;
}

// What the dialog must do: nothing, or rebuild keeping the given port (-1: the one selected).
std::optional<int> ExpectedRefresh(const DeviceChangeNotice& notice, bool portOpen, int portNumber) {
    if (notice.eventType != NOTICE_DEVICE_ARRIVAL && notice.eventType != NOTICE_DEVICE_REMOVE_COMPLETE)
        return std::nullopt;
    if (!notice.hasData || notice.deviceType != NOTICE_DEVICE_TYPE_PORT || notice.portName.empty()) return std::nullopt;
    if (!AcceptedNumber(notice.portName)) return std::nullopt;
    if (notice.eventType == NOTICE_DEVICE_ARRIVAL) return portOpen ? portNumber : -1;
    if (!portOpen) return -1;
    const std::string path = RunPortPath(portNumber);
    const std::string& name = notice.portName;
    const bool inUseRemoved =
        path.size() >= name.size() && path.compare(path.size() - name.size(), name.size(), name) == 0;
    return inUseRemoved ? -1 : portNumber;
}

void CheckTtyEvent(const std::string& action, const std::string& node) {
    const auto notice = PortNoticeForTtyEvent(action, node);
    const auto number = ComNumberForNode(node);
    if (!notice) {
        Check((action != "add" && action != "remove") || !number, "a tty event with a COM number gave no notice");
        return;
    }
    Check(action == "add" || action == "remove", "a notice for a tty action other than add and remove");
    Check(notice->eventType == (action == "add" ? NOTICE_DEVICE_ARRIVAL : NOTICE_DEVICE_REMOVE_COMPLETE),
          "notice of the wrong event");
    Check(notice->hasData && notice->deviceType == NOTICE_DEVICE_TYPE_PORT, "tty notice without port data");
    Check(number && *number >= 1 && *number <= COM_NUMBER_MAX, "tty notice for no COM number in 1..65535");
    Check(notice->portName == "COM" + std::to_string(*number), "tty notice names another port");
    Check(NoticeComNumber(notice->portName) == number, "the dialog does not read back the tty notice's number");
    const auto backToNode = NodeForComNumber(*number);
    Check(backToNode && ComNumberForNode(*backToNode) == number, "a COM number does not map to a node and back");
}

// ---- Seeds.

std::vector<uint8_t> Seed(uint8_t event, uint8_t flags, uint16_t portNumber, const std::string& name) {
    return fuzz::SeedWriter()
        .Byte(event)
        .Byte(flags)
        .U16(portNumber)
        .U32(kRecordHead + static_cast<uint32_t>(name.size()) + 1)
        .Text(name)
        .Byte(0)
        .Result();
}

void WriteSeeds(const std::filesystem::path& dir) {
    constexpr uint8_t data = 1, open = 2, port = 4, udevRemove = 0x10;
    fuzz::WriteSeed(dir, "arrival-com3", Seed(0, data | port, 0, "COM3"));
    fuzz::WriteSeed(dir, "arrival-while-open", Seed(0, data | port | open, 7, "COM12"));
    fuzz::WriteSeed(dir, "removal-of-port-in-use", Seed(1, data | port | open, 12, "\\\\.\\COM12"));
    fuzz::WriteSeed(dir, "removal-of-other-port", Seed(1, data | port | open, 3, "COM4"));
    fuzz::WriteSeed(dir, "removal-short-name-in-use", Seed(1, data | port | open, 3, "COM3"));
    fuzz::WriteSeed(dir, "lpt-port", Seed(0, data | port, 0, "LPT1"));
    fuzz::WriteSeed(dir, "query-remove", Seed(2, data | port | open, 5, "COM5"));
    fuzz::WriteSeed(dir, "friendly-name", Seed(0, data | port, 0, "Quarnel Debug Probe (ttyACM0) (COM65)"));
    fuzz::WriteSeed(dir, "lower-case-and-space", Seed(1, data | port, 0, "com 7"));
    fuzz::WriteSeed(dir, "com0", Seed(0, data | port, 0, "COM0"));
    fuzz::WriteSeed(dir, "udev-acm0", Seed(0, data | port, 0, "/dev/ttyACM0"));
    fuzz::WriteSeed(dir, "udev-remove-usb3", Seed(1, data | port | udevRemove, 0, "ttyUSB3"));
    fuzz::WriteSeed(dir, "udev-leading-zero", Seed(0, data | port, 0, "ttyS01"));
    fuzz::WriteSeed(dir, "no-data", Seed(0, port, 0, "COM3"));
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
    const uint8_t eventChoice = in.Byte();
    const uint8_t flags = in.Byte();
    int portNumber = in.U16();
    if (static_cast<uint32_t>(portNumber) == kKeptData) --portNumber;
    const uint32_t declaredSize = in.U32();
    const std::string field = in.Text(in.Remaining());

    DeviceChangeNotice notice;
    static const uint32_t kEvents[3] = {NOTICE_DEVICE_ARRIVAL, NOTICE_DEVICE_REMOVE_COMPLETE,
                                        NOTICE_DEVICE_QUERY_REMOVE};
    notice.eventType = eventChoice % 4 < 3 ? kEvents[eventChoice % 4] : (uint32_t{eventChoice} << 8) | flags;
    notice.hasData = flags & 1;
    notice.deviceType = (flags & 4) ? NOTICE_DEVICE_TYPE_PORT : uint32_t{flags} >> 3;
    const size_t nameRoom = declaredSize > kRecordHead ? std::min<size_t>(declaredSize - kRecordHead, field.size()) : 0;
    notice.portName = field.substr(0, nameRoom);
    notice.portName = notice.portName.substr(0, notice.portName.find('\0'));

    // The check on its own, on the record's name and on the raw field with any NULs in it.
    Check(NoticeComNumber(notice.portName) == AcceptedNumber(notice.portName), "name check differs from the rules");
    Check(NoticeComNumber(field) == AcceptedNumber(field), "name check differs from the rules on raw bytes");
    if (const auto parsed = ParseComName(field))
        Check(*parsed >= 1 && *parsed <= COM_NUMBER_MAX, "ParseComName out of range");

    // The dialog with an entry selected before the notice, so a rebuild keeping "the selected
    // port" shows as that entry's number.
    QuietView view;
    FixedPort port;
    port.open = flags & 2;
    testing::FakePortSource ports;
    testing::FakeUsbSource usb;
    WindowsPortList portList(ports, usb);
    NoClock clock;
    {
        CTolvaneDlg dialog(view, port, portList, clock);
        dialog.PortList().SetItemData(dialog.PortList().AddString("Kept port"), kKeptData);
        dialog.PortList().SetCurSel(0);
        dialog.Shared().m_portNumber.store(portNumber);
        dialog.OnDeviceChange(notice);

        const auto expected = ExpectedRefresh(notice, port.open, portNumber);
        Check(ports.openCalls == (expected ? 2 : 0), "port list rebuilt when it should not be, or not when it should");
        if (expected) {
            const int kept = dialog.PortCombo().m_keepPort;
            Check(kept == (*expected < 0 ? static_cast<int>(kKeptData) : *expected),
                  "the rebuild keeps the wrong port");
        }
    }

    static const char* const kActions[4] = {"add", "remove", "change", "bind"};
    CheckTtyEvent(kActions[(flags >> 4) & 3], field);
    return 0;
}

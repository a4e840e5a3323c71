// A Windows machine as discovery sees it, answered from recorded bytes: SetupAPI device sets
// with their registry properties and interfaces, and controllers and hubs that answer I/O
// controls with the records the USB stack wrote. The calls check the arguments the system
// relies on (structure sizes, NULL where nothing is passed, one buffer in and out) and keep a
// log, so a test can see what was asked as well as what came of it.
#pragma once

#include <windows.h>
#include <setupapi.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "discovery/win32/win32_device_calls.h"

namespace tolvane::testing {

// "12 01 00 02": whitespace between bytes is ignored.
std::vector<uint8_t> Hex(const std::string& text);
// `hex` followed by zeros up to `size` bytes.
std::vector<uint8_t> Record(const std::string& hex, size_t size);
// Narrow text and its NUL.
std::vector<uint8_t> Sz(const std::string& text);
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b);

// The name queries' answers: ActualLength (and the connection index for a hub's port) and the
// UTF-16LE name with its NUL, as the USB stack writes them.
std::vector<uint8_t> ControllerNameAnswer(const std::u16string& name);
std::vector<uint8_t> PortNameAnswer(uint32_t port, const std::u16string& name);
// A descriptor request's answer: the 12-byte request as sent, then the descriptor bytes.
std::vector<uint8_t> DescriptorAnswer(uint32_t port, uint16_t value, uint16_t index, const std::string& hex);

struct RecordedProperty {
    DWORD type = REG_SZ;
    std::vector<uint8_t> bytes;
    // What a successful read reports as the size, when it is not the byte count.
    std::optional<DWORD> reportedSize;
};

struct RecordedDevice {
    std::map<DWORD, RecordedProperty> registry;  // by SPDRP_* code
    std::optional<RecordedProperty> portName;    // the custom device property "PortName"
    std::optional<std::string> interfacePath;    // none: the device's interface is not there
    // SetupDiEnumDeviceInfo fails at this device's index with this error.
    std::optional<DWORD> enumError;
};

struct RecordedClass {
    GUID guid{};
    DWORD flags = 0;
    std::vector<RecordedDevice> devices;
    DWORD errorAfterLast = ERROR_NO_MORE_ITEMS;
};

// One I/O control answer: copied into the caller's buffer up to its output size, which is what
// the stack reports as returned.
struct RecordedIoctl {
    std::vector<uint8_t> answer;
};

// What identifies a request: the code, the connection index for the hub's port requests, and
// wValue and wIndex of the setup packet for descriptor requests.
using IoctlKey = std::tuple<uint32_t, uint32_t, uint16_t, uint16_t>;
IoctlKey Ioctl(uint32_t code, uint32_t port = 0, uint16_t value = 0, uint16_t index = 0);

struct RecordedDeviceFile {
    std::map<IoctlKey, RecordedIoctl> answers;  // a request without an answer fails
};

struct IoctlCall {
    std::string path;
    uint32_t code = 0;
    uint32_t port = 0;
    uint32_t inSize = 0;
    uint32_t outSize = 0;
    bool operator==(const IoctlCall&) const = default;
};

class RecordedSystem {
public:
    std::vector<RecordedClass> classes;
    std::map<std::string, RecordedDeviceFile> files;  // by the path CreateFileA is given
    bool hasCustomProperty = true;                    // Wine has no SetupDiGetCustomDevicePropertyA

    // What was asked.
    std::vector<std::string> log;
    std::vector<IoctlCall> ioctls;
    int openSets = 0;
    int openHandles = 0;

    RecordedSystem();
    ~RecordedSystem();
    RecordedSystem(const RecordedSystem&) = delete;
    RecordedSystem& operator=(const RecordedSystem&) = delete;

    // The calls, answered by this system; one system answers at a time.
    Win32DeviceCalls Calls() const;
};

std::string GuidText(const GUID& guid);

}  // namespace tolvane::testing

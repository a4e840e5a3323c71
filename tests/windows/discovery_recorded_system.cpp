#include "tests/windows/discovery_recorded_system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "discovery/win32/usb_le.h"
#include "discovery/win32/usb_source.h"

namespace tolvane::testing {

namespace {

// Set by the constructor and cleared by the destructor of RecordedSystem; not owned here.
RecordedSystem* g_system = nullptr;

// Bookkeeping of the handles the recorded calls hand out.
struct Handles {
    // The value is an index into RecordedSystem::classes, not a pointer, so the vector may grow
    // while a set is open, but its elements must not be reordered.
    std::map<uintptr_t, size_t> sets;        // device information set -> class
    std::map<uintptr_t, std::string> files;  // file handle -> path
    // One counter serves both maps, so a set and a file have different values and closing one with
    // the other's call is noticed. It starts above zero, so a handle is not mistaken for NULL.
    uintptr_t next = 0x5000;
};
Handles g_handles;

// Throws when no RecordedSystem is alive, so a call made too early or too late fails with a
// message instead of dereferencing NULL.
RecordedSystem& System() {
    if (g_system == nullptr) throw std::logic_error("no recorded system answers");
    return *g_system;
}

// ADD_FAILURE marks the test failed but lets it run on, so an unknown set also yields nullptr, and
// the callers must check for it before use.
const RecordedClass* ClassOf(HDEVINFO set) {
    const auto found = g_handles.sets.find(reinterpret_cast<uintptr_t>(set));
    if (found == g_handles.sets.end()) {
        ADD_FAILURE() << "a device information set that was not handed out";
        return nullptr;
    }
    return &System().classes[found->second];
}

// Finds the device through the marks EnumDeviceInfo left in the record: Reserved holds the set and
// DevInst the index plus one. The device at index 0 carries DevInst 1 and resolves to devices[0].
const RecordedDevice* DeviceOf(HDEVINFO set, const SP_DEVINFO_DATA* info) {
    const RecordedClass* recorded = ClassOf(set);
    if (recorded == nullptr || info == nullptr) return nullptr;
    // A wrong size fails the test, but the call is still answered.
    if (info->cbSize != sizeof(SP_DEVINFO_DATA)) ADD_FAILURE() << "SP_DEVINFO_DATA.cbSize " << info->cbSize;
    // DevInst 0 is what a cleared record holds, and it must be refused here because the
    // subtraction below would wrap around. Comparing Reserved catches a record filled from a
    // different set.
    if (info->Reserved != reinterpret_cast<ULONG_PTR>(set) || info->DevInst == 0 ||
        info->DevInst > recorded->devices.size()) {
        ADD_FAILURE() << "device information data that SetupDiEnumDeviceInfo did not fill";
        return nullptr;
    }
    return &recorded->devices[info->DevInst - 1];
}

// Answers a property read the way SetupAPI does: the size always, the bytes when they fit.
BOOL AnswerProperty(const RecordedProperty* property, PDWORD type, PBYTE buffer, DWORD size, PDWORD required) {
    if (property == nullptr) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    const auto need = static_cast<DWORD>(property->bytes.size());
    // Written before the fit is checked, so a caller probing with no buffer learns the size. For
    // "COM42" and its NUL that is 6: the probe fails with ERROR_INSUFFICIENT_BUFFER and 6 in
    // required, and a second read with 6 bytes succeeds.
    if (required != nullptr) *required = need;
    if (buffer == nullptr || size < need) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::copy(property->bytes.begin(), property->bytes.end(), buffer);
    if (type != nullptr) *type = property->type;
    // Replaces the size after a successful copy, so a probe still sees the true byte count while
    // the read itself reports the recorded one.
    if (required != nullptr && property->reportedSize) *required = *property->reportedSize;
    return TRUE;
}

HDEVINFO WINAPI GetClassDevs(const GUID* guid, PCSTR enumerator, HWND parent, DWORD flags) {
    RecordedSystem& system = System();
    if (guid == nullptr) {
        ADD_FAILURE() << "SetupDiGetClassDevsA without a class";
        return INVALID_HANDLE_VALUE;
    }
    system.log.push_back("GetClassDevs " + GuidText(*guid) + " " + std::to_string(flags));
    EXPECT_EQ(enumerator, nullptr);
    EXPECT_EQ(parent, nullptr);
    for (size_t i = 0; i < system.classes.size(); ++i) {
        // Both the GUID and the exact flags must match, so a query with other flags fails as if
        // the class were not recorded. Each match gets a fresh handle, even for a class that is
        // already open.
        if (IsEqualGUID(system.classes[i].guid, *guid) && system.classes[i].flags == flags) {
            const uintptr_t set = g_handles.next++;
            g_handles.sets[set] = i;
            ++system.openSets;
            return reinterpret_cast<HDEVINFO>(set);
        }
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
}

BOOL WINAPI EnumDeviceInfo(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA info) {
    RecordedSystem& system = System();
    system.log.push_back("EnumDeviceInfo " + std::to_string(index));
    const RecordedClass* recorded = ClassOf(set);
    if (recorded == nullptr || info == nullptr) return FALSE;
    // 32 bytes is the 64-bit layout: 4 for cbSize, 16 for the GUID, 4 for DevInst and 8 for
    // Reserved. A 32-bit build has 28 and would fail here.
    EXPECT_EQ(info->cbSize, 32u);
    // The rest of the record is cleared before every call.
    EXPECT_TRUE(info->DevInst == 0 && info->Reserved == 0 && IsEqualGUID(info->ClassGuid, GUID{}));
    // The error past the last device is recorded per class, so a walk can be made to end with
    // something other than ERROR_NO_MORE_ITEMS.
    if (index >= recorded->devices.size()) {
        SetLastError(recorded->errorAfterLast);
        return FALSE;
    }
    // The failing device still takes up its index, so the devices after it answer at their own
    // positions.
    if (const auto error = recorded->devices[index].enumError) {
        SetLastError(*error);
        return FALSE;
    }
    info->ClassGuid = recorded->guid;
    // Stored one higher than the index so that 0 keeps meaning a record that was not filled;
    // DeviceOf takes the one off again.
    info->DevInst = index + 1;
    info->Reserved = reinterpret_cast<ULONG_PTR>(set);
    return TRUE;
}

BOOL WINAPI GetRegistryProperty(HDEVINFO set, PSP_DEVINFO_DATA info, DWORD property, PDWORD type, PBYTE buffer,
                                DWORD size, PDWORD required) {
    // Logged before the arguments are looked at, so a refused call shows in the log too.
    System().log.push_back("RegistryProperty " + std::to_string(property) + " " + std::to_string(size));
    const RecordedDevice* device = DeviceOf(set, info);
    if (device == nullptr) return FALSE;
    // A property without a record becomes nullptr, which AnswerProperty turns into
    // ERROR_INVALID_DATA.
    const auto found = device->registry.find(property);
    return AnswerProperty(found == device->registry.end() ? nullptr : &found->second, type, buffer, size, required);
}

BOOL WINAPI GetCustomProperty(HDEVINFO set, PSP_DEVINFO_DATA info, PCSTR name, DWORD flags, PDWORD type, PBYTE buffer,
                              DWORD size, PDWORD required) {
    System().log.push_back(std::string("CustomProperty ") + (name ? name : "(null)") + " " + std::to_string(flags) +
                           " " + std::to_string(size));
    const RecordedDevice* device = DeviceOf(set, info);
    if (device == nullptr) return FALSE;
    const bool portName = name != nullptr && std::strcmp(name, "PortName") == 0;
    return AnswerProperty(portName && device->portName ? &*device->portName : nullptr, type, buffer, size, required);
}

BOOL WINAPI EnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA info, const GUID* guid, DWORD index,
                                 PSP_DEVICE_INTERFACE_DATA data) {
    System().log.push_back("EnumDeviceInterfaces " + std::to_string(index));
    const RecordedClass* recorded = ClassOf(set);
    if (recorded == nullptr || data == nullptr || guid == nullptr) return FALSE;
    EXPECT_EQ(info, nullptr);
    EXPECT_TRUE(IsEqualGUID(*guid, recorded->guid));
    EXPECT_EQ(data->cbSize, sizeof(SP_DEVICE_INTERFACE_DATA));
    // The index counts devices, not interfaces. With a path on devices 0 and 2 but not on 1, index
    // 1 reports ERROR_NO_MORE_ITEMS although index 2 would still answer.
    if (index >= recorded->devices.size() || !recorded->devices[index].interfacePath) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    data->InterfaceClassGuid = *guid;
    // Carries the device's index plus one to GetInterfaceDetail, which refuses 0 as not filled.
    data->Reserved = index + 1;
    return TRUE;
}

BOOL WINAPI GetInterfaceDetail(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data, PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail,
                               DWORD size, PDWORD required, PSP_DEVINFO_DATA info) {
    System().log.push_back("InterfaceDetail " + std::to_string(size));
    const RecordedClass* recorded = ClassOf(set);
    if (recorded == nullptr || data == nullptr || data->Reserved == 0 || data->Reserved > recorded->devices.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    EXPECT_EQ(info, nullptr);
    const std::string& path = *recorded->devices[data->Reserved - 1].interfacePath;
    const auto need = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1);
    if (required != nullptr) *required = need;
    if (detail == nullptr) {
        EXPECT_EQ(size, 0u);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
        ADD_FAILURE() << "SP_DEVICE_INTERFACE_DETAIL_DATA_A.cbSize " << detail->cbSize;
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (size < need) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(detail->DevicePath, path.c_str(), path.size() + 1);
    return TRUE;
}

BOOL WINAPI DestroyDeviceInfoList(HDEVINFO set) {
    RecordedSystem& system = System();
    system.log.push_back("DestroyDeviceInfoList");
    // Erasing is also the check: a count of 0 means the set is not open, and openSets then stays
    // as it was.
    if (g_handles.sets.erase(reinterpret_cast<uintptr_t>(set)) == 0) {
        ADD_FAILURE() << "a set destroyed twice or never handed out";
        return FALSE;
    }
    --system.openSets;
    return TRUE;
}

HANDLE WINAPI RecordedCreateFile(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                 DWORD disposition, DWORD flags, HANDLE templateFile) {
    RecordedSystem& system = System();
    system.log.push_back(std::string("CreateFile ") + (path ? path : "(null)"));
    EXPECT_EQ(access, static_cast<DWORD>(GENERIC_WRITE));
    EXPECT_EQ(share, static_cast<DWORD>(FILE_SHARE_WRITE));
    EXPECT_EQ(security, nullptr);
    EXPECT_EQ(disposition, static_cast<DWORD>(OPEN_EXISTING));
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(templateFile, nullptr);
    if (path == nullptr || system.files.count(path) == 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    const uintptr_t handle = g_handles.next++;
    g_handles.files[handle] = path;
    ++system.openHandles;
    return reinterpret_cast<HANDLE>(handle);
}

// Not written to the log; a test sees the close through openHandles, which returns to 0 when every
// file was given back.
BOOL WINAPI CloseFile(HANDLE handle) {
    RecordedSystem& system = System();
    if (g_handles.files.erase(reinterpret_cast<uintptr_t>(handle)) == 0) {
        ADD_FAILURE() << "a handle closed twice or never handed out";
        return FALSE;
    }
    --system.openHandles;
    return TRUE;
}

BOOL WINAPI IoControl(HANDLE handle, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned,
                      LPOVERLAPPED overlapped) {
    RecordedSystem& system = System();
    const auto file = g_handles.files.find(reinterpret_cast<uintptr_t>(handle));
    if (file == g_handles.files.end()) {
        ADD_FAILURE() << "DeviceIoControl on a handle that is not open";
        return FALSE;
    }
    EXPECT_EQ(overlapped, nullptr);
    EXPECT_NE(returned, nullptr);
    EXPECT_NE(out, nullptr);
    // One buffer in and out; no input at all is NULL, not an empty buffer.
    if (inSize == 0) {
        EXPECT_EQ(in, nullptr);
    } else {
        EXPECT_EQ(in, out);
    }
    const auto* input = static_cast<const uint8_t*>(in);
    // The first four input bytes are taken as the connection index whatever the code is; with less
    // input the key uses port 0.
    const uint32_t port = inSize >= 4 ? GetLE32(input) : 0;
    uint16_t value = 0;
    uint16_t index = 0;
    // wValue and wIndex sit at offsets 6 and 8 of the request. Bytes 00 01 at offset 6 give the
    // value 0x0100. For other codes both stay 0 in the key.
    if (code == USB_QUERY_DESCRIPTOR_FROM_CONNECTION && inSize >= DESCRIPTOR_REQUEST_SIZE) {
        value = GetLE16(input + 6);
        index = GetLE16(input + 8);
    }
    // Recorded before the lookup, so requests that find no answer are listed as well.
    system.ioctls.push_back({file->second, code, port, inSize, outSize});
    const auto& answers = system.files[file->second].answers;
    const auto answer = answers.find(Ioctl(code, port, value, index));
    if (answer == answers.end()) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    // A short buffer is not an error: a 30-byte answer read into 12 bytes copies 12, reports 12
    // and succeeds. This lets a caller read the head first and then ask again with the full
    // length.
    const size_t count = std::min<size_t>(outSize, answer->second.answer.size());
    std::memcpy(out, answer->second.answer.data(), count);
    if (returned != nullptr) *returned = static_cast<DWORD>(count);
    return TRUE;
}

// Writes each unit low byte first and ends with a two-byte NUL: u"A" becomes 41 00 00 00.
void PutUtf16(std::vector<uint8_t>& bytes, const std::u16string& text) {
    for (char16_t unit : text) {
        bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<uint8_t>(unit >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
}

std::vector<uint8_t> Le32(uint32_t value) {
    std::vector<uint8_t> bytes(4);
    PutLE32(bytes.data(), value);
    return bytes;
}

}  // namespace

std::vector<uint8_t> Hex(const std::string& text) {
    std::vector<uint8_t> bytes;
    std::string digits;
    for (char c : text) {
        // The cast matters because a negative char passed to the character functions is undefined
        // behaviour. Whitespace is dropped before pairing, so "1 2" reads the same as "12".
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) throw std::invalid_argument("not hex: " + text);
        digits.push_back(c);
    }
    if (digits.size() % 2 != 0) throw std::invalid_argument("odd hex: " + text);
    for (size_t i = 0; i < digits.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

std::vector<uint8_t> Record(const std::string& hex, size_t size) {
    std::vector<uint8_t> bytes = Hex(hex);
    // Checked before resize, which would otherwise cut off the surplus bytes silently.
    if (bytes.size() > size) throw std::invalid_argument("record longer than its size");
    bytes.resize(size, 0);
    return bytes;
}

std::vector<uint8_t> Sz(const std::string& text) {
    std::vector<uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
}

// Both operand types come from std, so argument-dependent lookup does not find this operator
// outside the namespace; code there needs a using declaration or directive.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The length counts the head as well as the text. For u"A" the text is 4 bytes with its NUL, so
// the field holds HCD_NAME_HEAD + 4.
std::vector<uint8_t> ControllerNameAnswer(const std::u16string& name) {
    std::vector<uint8_t> text;
    PutUtf16(text, name);
    return Le32(static_cast<uint32_t>(HCD_NAME_HEAD + text.size())) + text;
}

std::vector<uint8_t> PortNameAnswer(uint32_t port, const std::u16string& name) {
    std::vector<uint8_t> text;
    PutUtf16(text, name);
    return Le32(port) + Le32(static_cast<uint32_t>(NODE_NAME_HEAD + text.size())) + text;
}

// Bytes 4 and 5 of the head stay zero, and the length at offset 10 is the descriptor's own size.
// An 18-byte descriptor gives 12 + 18 = 30 bytes.
std::vector<uint8_t> DescriptorAnswer(uint32_t port, uint16_t value, uint16_t index, const std::string& hex) {
    const std::vector<uint8_t> descriptor = Hex(hex);
    std::vector<uint8_t> head(DESCRIPTOR_REQUEST_SIZE, 0);
    PutLE32(head.data(), port);
    PutLE16(head.data() + 6, value);
    PutLE16(head.data() + 8, index);
    PutLE16(head.data() + 10, static_cast<uint16_t>(descriptor.size()));
    return head + descriptor;
}

// IoControl builds its lookup key here too, so an answer for anything but a descriptor request
// must be recorded with value and index 0, or it is not found.
IoctlKey Ioctl(uint32_t code, uint32_t port, uint16_t value, uint16_t index) { return {code, port, value, index}; }

RecordedSystem::RecordedSystem() {
    // Thrown before g_system is touched, and a constructor that throws runs no destructor, so the
    // system already in place stays installed.
    if (g_system != nullptr) throw std::logic_error("one recorded system at a time");
    g_system = this;
}

RecordedSystem::~RecordedSystem() {
    g_system = nullptr;
    // Forgets handles left open and restarts the counter, so one test's leaks do not reach the
    // next. Check openSets and openHandles before this point.
    g_handles = Handles{};
}

// The table is not tied to this object: its functions answer from whichever system is alive when
// they are called. hasCustomProperty is read here, so set it before calling; when false, the
// pointer is null.
Win32DeviceCalls RecordedSystem::Calls() const {
    Win32DeviceCalls calls;
    calls.getClassDevs = &GetClassDevs;
    calls.enumDeviceInfo = &EnumDeviceInfo;
    calls.getRegistryProperty = &GetRegistryProperty;
    calls.getCustomProperty = hasCustomProperty ? &GetCustomProperty : nullptr;
    calls.enumDeviceInterfaces = &EnumDeviceInterfaces;
    calls.getInterfaceDetail = &GetInterfaceDetail;
    calls.destroyDeviceInfoList = &DestroyDeviceInfoList;
    calls.createFile = &RecordedCreateFile;
    calls.closeHandle = &CloseFile;
    calls.deviceIoControl = &IoControl;
    return calls;
}

std::string GuidText(const GUID& guid) {
    // The text is 38 characters, 32 digits with 4 dashes and 2 braces, so 40 leaves room for the
    // NUL.
    char text[40];
    std::snprintf(text, sizeof text, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned long>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                  guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

}  // namespace tolvane::testing

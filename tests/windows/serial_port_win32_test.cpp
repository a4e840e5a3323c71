// The Windows serial port against a simulated device on real COM ports. The script that runs
// this program (serial_port_wine.sh) provides the ports and names them in the environment:
//   TOLVANE_TEST_COM_DEVICE       a COM number below 10 with the device on it
//   TOLVANE_TEST_COM_DEVICE_HIGH  a COM number from 10 up with the same device on it
//   TOLVANE_TEST_COM_NOT_SERIAL   a COM number that opens but is no serial line (refuses the
//                                 line settings)
//   TOLVANE_TEST_COM_ABSENT       a COM number with nothing behind it
//   TOLVANE_TEST_DEVICE_VARIANT   the variant byte the device reports
// serial_line_gone_wine.sh runs the line-failure tests alone; it names TOLVANE_TEST_COM_DEVICE and
// TOLVANE_TEST_COM_ABSENT as above, and the ports of devices that vanish once they have a byte:
//   TOLVANE_TEST_COM_VANISHING_READ, TOLVANE_TEST_COM_VANISHING_WRITE
// Without those, the line-failure tests are not there at all.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "serial/serial_port.h"
#include "serial/win32/line_fault_win32.h"
#include "update/frame_layout.h"
#include "update/frame_receiver.h"
#include "update/frame_senders.h"
#include "update/update_context.h"

namespace tolvane {

// Names the fault in the tests' messages.
void PrintTo(LineFault fault, std::ostream* out) {
    switch (fault) {
    case LineFault::None: *out << "None"; return;
    case LineFault::Gone: *out << "Gone"; return;
    case LineFault::Refused: *out << "Refused"; return;
    case LineFault::IoError: *out << "IoError"; return;
    }
    *out << "LineFault " << static_cast<int>(fault);
}

namespace {

std::optional<int> EnvNumber(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return std::nullopt;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 0);
    if (*end != '\0' || value < 0 || value > 0xFFFF) return std::nullopt;
    return static_cast<int>(value);
}

// The process's open handles. Wine answers GetProcessHandleCount with 0; there they are
// counted by asking each small handle value (a multiple of 4) for its flags.
DWORD HandleCount() {
    DWORD count = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &count) && count != 0) return count;
    for (uintptr_t value = 4; value < 0x1000; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++count;
    }
    return count;
}

struct Identity {
    uint16_t length = 0;
    uint8_t status = 0xFF;
    uint8_t variant = 0;
};

class SerialPortOnCom : public ::testing::Test {
protected:
    void SetUp() override {
        m_device = EnvNumber("TOLVANE_TEST_COM_DEVICE");
        m_deviceHigh = EnvNumber("TOLVANE_TEST_COM_DEVICE_HIGH");
        m_notSerial = EnvNumber("TOLVANE_TEST_COM_NOT_SERIAL");
        m_absent = EnvNumber("TOLVANE_TEST_COM_ABSENT");
        m_variant = EnvNumber("TOLVANE_TEST_DEVICE_VARIANT");
        if (!m_device || !m_deviceHigh || !m_notSerial || !m_absent || !m_variant) {
            GTEST_SKIP() << "no test ports named; run through serial_port_wine.sh";
        }
        ASSERT_LT(*m_device, 10);
        ASSERT_GE(*m_deviceHigh, 10);
    }

    // Sends the identify request and collects the reply. Reads until a control frame has
    // come, giving up after many reads that bring nothing.
    std::optional<Identity> AskIdentity(SerialPort& port) {
        if (!SendControl(m_context, port, CONTROL_IDENTIFY)) return std::nullopt;
        std::optional<Identity> identity;
        std::vector<uint8_t> receiveBuffer(RECEIVE_CAPACITY);
        FrameReceiver receiver;
        receiver.SetBuffer(receiveBuffer.data(), RECEIVE_CAPACITY);
        receiver.SetHandler([&](int type, const uint8_t* payload, uint16_t length) {
            if (type != FRAME_CONTROL || length == 0) return;
            Identity got;
            got.length = length;
            got.status = payload[0];
            if (length > IDENTITY_VARIANT_OFFSET) got.variant = payload[IDENTITY_VARIANT_OFFSET];
            identity = got;
        });
        std::array<uint8_t, READ_CHUNK_SIZE> buffer{};
        for (int emptyReads = 0; !identity && emptyReads < 1000;) {
            const uint32_t count = port.ReadAvailable(buffer.data());
            EXPECT_LE(count, READ_CHUNK_SIZE);
            if (count == 0) {
                ++emptyReads;
                continue;
            }
            receiver.Feed(buffer.data(), static_cast<uint16_t>(count));
        }
        return identity;
    }

    void ExpectDeviceAnswers(SerialPort& port) {
        const auto identity = AskIdentity(port);
        ASSERT_TRUE(identity.has_value()) << "no identity reply";
        EXPECT_EQ(identity->length, IDENTITY_REPLY_LENGTH);
        EXPECT_EQ(identity->status, 0);
        EXPECT_EQ(identity->variant, *m_variant);
    }

    std::optional<int> m_device, m_deviceHigh, m_notSerial, m_absent, m_variant;
    UpdateContext m_context;
};

// The device path carries "\\.\" for every number: COM10 and up are found only with it.
TEST_F(SerialPortOnCom, OpensNumbersBelowAndFromTenAndTalks) {
    for (const int number : {*m_device, *m_deviceHigh}) {
        SCOPED_TRACE("COM" + std::to_string(number));
        SerialPort port;
        ASSERT_TRUE(port.Open(number));
        EXPECT_TRUE(port.IsOpen());
        ExpectDeviceAnswers(port);
        port.Close();
        EXPECT_FALSE(port.IsOpen());
    }
}

TEST_F(SerialPortOnCom, OpenPathTakesTheDevicePathAsGiven) {
    SerialPort port;
    ASSERT_TRUE(port.OpenPath("\\\\.\\COM" + std::to_string(*m_deviceHigh)));
    ExpectDeviceAnswers(port);
}

// The second number leads to a line that would refuse the settings: had Open tried it, it
// would have failed and closed the port.
TEST_F(SerialPortOnCom, OpenOnAnOpenPortKeepsThatPort) {
    SerialPort port;
    ASSERT_TRUE(port.Open(*m_device));
    EXPECT_TRUE(port.Open(*m_notSerial));
    EXPECT_TRUE(port.IsOpen());
    ExpectDeviceAnswers(port);
}

TEST_F(SerialPortOnCom, PortsThatCannotBeOpenedLeaveItClosed) {
    struct Case {
        const char* name;
        int number;
    };
    const DWORD handlesBefore = HandleCount();
    for (const Case& c :
         {Case{"COM0", 0}, Case{"absent", *m_absent}, Case{"not a serial line", *m_notSerial}, Case{"negative", -1}}) {
        SCOPED_TRACE(c.name);
        SerialPort port;
        // Twice: a failed open leaves nothing behind that would change the second.
        EXPECT_FALSE(port.Open(c.number));
        EXPECT_FALSE(port.IsOpen());
        EXPECT_FALSE(port.Open(c.number));
        EXPECT_FALSE(port.IsOpen());
        const uint8_t byte = 0x55;
        EXPECT_EQ(port.WriteFrame(&byte, 1, 5), 0u);
    }
    // A port that opened but refused its settings released its handle and both events.
    EXPECT_EQ(HandleCount(), handlesBefore);
}

// Reads that find nothing must not leave anything waiting on the line: the device's next
// reply arrives whole in the reads that follow.
TEST_F(SerialPortOnCom, EmptyReadsReturnZeroAndLoseNothing) {
    SerialPort port;
    ASSERT_TRUE(port.Open(*m_device));
    std::array<uint8_t, READ_CHUNK_SIZE> buffer{};
    for (int i = 0; i < 50; ++i) ASSERT_EQ(port.ReadAvailable(buffer.data()), 0u) << "read " << i;
    ExpectDeviceAnswers(port);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(port.ReadAvailable(buffer.data()), 0u) << "read " << i;
    ExpectDeviceAnswers(port);
}

// Finding nothing to read is no failure of the line, nor is the cancel of a read still pending
// when its wait ran out (Wine leaves an empty read pending); nor is an exchange with the device.
TEST_F(SerialPortOnCom, ReadsThatFindNothingAreNoLineFailure) {
    SerialPort port;
    ASSERT_TRUE(port.Open(*m_device));
    std::array<uint8_t, READ_CHUNK_SIZE> buffer{};
    for (int i = 0; i < 20; ++i) ASSERT_EQ(port.ReadAvailable(buffer.data()), 0u) << "read " << i;
    EXPECT_EQ(port.LineFailure().fault, LineFault::None) << port.LineFailure().text;
    ExpectDeviceAnswers(port);
    EXPECT_EQ(port.LineFailure().fault, LineFault::None) << port.LineFailure().text;
}

TEST_F(SerialPortOnCom, WriteOnAClosedPortWritesNothing) {
    const std::array<uint8_t, 8> frame{0x44, 0x4C, 0, 2, 0, 1, 0, 0};
    SerialPort neverOpened;
    EXPECT_EQ(neverOpened.WriteFrame(frame.data(), static_cast<uint32_t>(frame.size()), 5), 0u);

    SerialPort closed;
    ASSERT_TRUE(closed.Open(*m_device));
    closed.Close();
    EXPECT_EQ(closed.WriteFrame(frame.data(), static_cast<uint32_t>(frame.size()), 50), 0u);
}

// Close releases the port and both events once; a second Close does nothing, and the port
// opens again afterwards (also through the destructor's close).
TEST_F(SerialPortOnCom, CloseReleasesEverythingOnce) {
    const DWORD handlesBefore = HandleCount();
    {
        SerialPort port;
        ASSERT_TRUE(port.Open(*m_device));
        EXPECT_EQ(HandleCount(), handlesBefore + 3);
        port.Close();
        EXPECT_EQ(HandleCount(), handlesBefore);
        port.Close();
        EXPECT_FALSE(port.IsOpen());
        EXPECT_EQ(HandleCount(), handlesBefore);
        ASSERT_TRUE(port.Open(*m_device));
        ExpectDeviceAnswers(port);
    }
    EXPECT_EQ(HandleCount(), handlesBefore);
}

// A driver ends a read or a write with an NTSTATUS, which reaches the port as the system's Win32
// error for it: the table is written in statuses, what the drivers say, and checks what each
// comes to.
TEST(LineFaultOfError, SortsWhatDriversEndReadsAndWritesWith) {
    using ToDosError = ULONG(WINAPI*)(LONG);
    const FARPROC found = GetProcAddress(GetModuleHandleA("ntdll.dll"), "RtlNtStatusToDosError");
    ASSERT_NE(found, nullptr);
    // Through the generic function pointer type, which converts to any other.
    const auto toDosError = reinterpret_cast<ToDosError>(reinterpret_cast<void (*)()>(found));
    struct Case {
        const char* status;
        uint32_t value;
        LineFault fault;
    };
    const Case cases[] = {
        // the device unplugged, or its driver letting go of it
        {"STATUS_DEVICE_REMOVED", 0xC00002B6, LineFault::Gone},
        {"STATUS_DEVICE_NOT_CONNECTED", 0xC000009D, LineFault::Gone},
        {"STATUS_NO_SUCH_DEVICE", 0xC000000E, LineFault::Gone},
        {"STATUS_DEVICE_DOES_NOT_EXIST", 0xC00000C0, LineFault::Gone},
        {"STATUS_INVALID_DEVICE_STATE", 0xC0000184, LineFault::Gone},
        {"STATUS_UNSUCCESSFUL", 0xC0000001, LineFault::Gone},
        {"STATUS_DEVICE_NOT_READY", 0xC00000A3, LineFault::Gone},
        {"STATUS_DEVICE_POWER_FAILURE", 0xC000009E, LineFault::Gone},
        {"STATUS_DELETE_PENDING", 0xC0000056, LineFault::Gone},
        {"STATUS_INVALID_HANDLE", 0xC0000008, LineFault::Gone},
        {"STATUS_CANCELLED", 0xC0000120, LineFault::Gone},
        {"STATUS_PIPE_BROKEN", 0xC000014B, LineFault::Gone},
        // the driver refusing the request
        {"STATUS_INVALID_PARAMETER", 0xC000000D, LineFault::Refused},
        {"STATUS_NOT_SUPPORTED", 0xC00000BB, LineFault::Refused},
        {"STATUS_INVALID_DEVICE_REQUEST", 0xC0000010, LineFault::Refused},
        // failures of a device that is still there
        {"STATUS_IO_DEVICE_ERROR", 0xC0000185, LineFault::IoError},
        {"STATUS_IO_TIMEOUT", 0xC00000B5, LineFault::IoError},
        {"STATUS_DATA_ERROR", 0xC000003E, LineFault::IoError},
        {"STATUS_INSUFFICIENT_RESOURCES", 0xC000009A, LineFault::IoError},
    };
    for (const Case& c : cases) {
        const ULONG error = toDosError(static_cast<LONG>(c.value));
        SCOPED_TRACE(std::string(c.status) + " as error " + std::to_string(error));
        EXPECT_EQ(LineFaultOfError(error), c.fault);
    }
}

// A device whose end of the line closes once it has a byte, as a device unplugged in the middle
// of an update; Wine then answers the port's calls as a driver whose device has gone would.
struct VanishingLine {
    const char* name;
    const char* variable;  // the environment variable naming its COM number
    bool byWrite;          // the failure is found by writing; by reading otherwise
};

void PrintTo(const VanishingLine& line, std::ostream* out) { *out << line.name; }

std::vector<VanishingLine> VanishingLines() {
    std::vector<VanishingLine> lines;
    for (const VanishingLine& line : {VanishingLine{"Read", "TOLVANE_TEST_COM_VANISHING_READ", false},
                                      VanishingLine{"Write", "TOLVANE_TEST_COM_VANISHING_WRITE", true}}) {
        if (EnvNumber(line.variable)) lines.push_back(line);
    }
    return lines;
}

class SerialPortLineGone : public ::testing::TestWithParam<VanishingLine> {};

TEST_P(SerialPortLineGone, IsKeptUntilTheNextOpen) {
    const VanishingLine& line = GetParam();
    const auto vanishing = EnvNumber(line.variable);
    const auto device = EnvNumber("TOLVANE_TEST_COM_DEVICE");
    const auto absent = EnvNumber("TOLVANE_TEST_COM_ABSENT");
    ASSERT_TRUE(device && absent) << "run through serial_line_gone_wine.sh";

    SerialPort port;
    ASSERT_TRUE(port.Open(*vanishing));
    const uint8_t byte = 0x55;
    ASSERT_EQ(port.WriteFrame(&byte, 1, 50), 1u);
    EXPECT_EQ(port.LineFailure().fault, LineFault::None) << port.LineFailure().text;

    // The device goes once it has taken the byte in; until then the line still works. Bounded
    // by tries, not by time.
    std::array<uint8_t, READ_CHUNK_SIZE> buffer{};
    for (int i = 0; i < 4000 && port.LineFailure().fault == LineFault::None; ++i) {
        const uint32_t moved = line.byWrite ? port.WriteFrame(&byte, 1, 5) : port.ReadAvailable(buffer.data());
        if (port.LineFailure().fault != LineFault::None) {
            EXPECT_EQ(moved, 0u) << "the call that failed moved bytes";
        }
    }
    const LineError gone = port.LineFailure();
    ASSERT_EQ(gone.fault, LineFault::Gone) << gone.text;
    const std::string prefix = "\\\\.\\COM" + std::to_string(*vanishing) + ": ";
    EXPECT_EQ(gone.text.rfind(prefix, 0), 0u) << gone.text;
    EXPECT_GT(gone.text.size(), prefix.size()) << "no reason given";

    // The first failure stays while nothing moves, whichever way the line is used, and after
    // Close; the next Open starts afresh, whether it fails (that has a cause of its own) or not.
    EXPECT_EQ(port.ReadAvailable(buffer.data()), 0u);
    EXPECT_EQ(port.WriteFrame(&byte, 1, 5), 0u);
    EXPECT_EQ(port.LineFailure().text, gone.text);
    port.Close();
    EXPECT_EQ(port.LineFailure().fault, LineFault::Gone);
    EXPECT_EQ(port.LineFailure().text, gone.text);
    EXPECT_FALSE(port.Open(*absent));
    EXPECT_EQ(port.LineFailure().fault, LineFault::None);
    EXPECT_EQ(port.LineFailure().text, "");
    ASSERT_TRUE(port.Open(*device));
    EXPECT_EQ(port.LineFailure().fault, LineFault::None);
    EXPECT_EQ(port.LineFailure().text, "");
}

INSTANTIATE_TEST_SUITE_P(VanishingDevices, SerialPortLineGone, ::testing::ValuesIn(VanishingLines()),
                         [](const ::testing::TestParamInfo<VanishingLine>& line) {
                             return std::string(line.param.name);
                         });
// Only serial_line_gone_wine.sh provides the devices.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(SerialPortLineGone);

}  // namespace
}  // namespace tolvane

// The Windows serial port against a simulated device on real COM ports. The script that runs
// this program (serial_port_wine.sh) provides the ports and names them in the environment:
//   TOLVANE_TEST_COM_DEVICE       a COM number below 10 with the device on it
//   TOLVANE_TEST_COM_DEVICE_HIGH  a COM number from 10 up with the same device on it
//   TOLVANE_TEST_COM_NOT_SERIAL   a COM number that opens but is no serial line (refuses the
//                                 line settings)
//   TOLVANE_TEST_COM_ABSENT       a COM number with nothing behind it
//   TOLVANE_TEST_DEVICE_VARIANT   the variant byte the device reports
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "serial/serial_port.h"
#include "update/frame_layout.h"
#include "update/frame_receiver.h"
#include "update/frame_senders.h"
#include "update/update_context.h"

namespace tolvane {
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
    for (const Case& c : {Case{"COM0", 0}, Case{"absent", *m_absent}, Case{"not a serial line", *m_notSerial},
                          Case{"negative", -1}}) {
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

}  // namespace
}  // namespace tolvane

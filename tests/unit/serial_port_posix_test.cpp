// The POSIX serial port over a pseudo-terminal pair: the test holds the master side and
// plays the device; the port opens the slave side through a bound COM number.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "serial/com_number.h"
#include "serial/serial_port.h"
#include "update/device/image_format.h"
#include "pty_support.h"

namespace tolvane {
namespace {

using unit::Bytes;
using unit::PseudoTerminal;

constexpr int kPortNumber = 300;
constexpr int kOtherPortNumber = 301;
constexpr int kScratchNumber = 302;

class SerialPortOverPty : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_pty.Valid()) << "no pseudo-terminal available";
        ASSERT_TRUE(BindComNumber(kPortNumber, m_pty.SlavePath()));
    }
    void TearDown() override {
        UnbindComNumber(kPortNumber);
        UnbindComNumber(kOtherPortNumber);
        UnbindComNumber(kScratchNumber);
    }

    // Reads from the port until `count` bytes have come, giving up after many empty reads.
    // Each read is checked against the 256-byte limit.
    static Bytes ReadFromPort(SerialPort& port, size_t count) {
        Bytes out;
        std::array<uint8_t, 2048> buffer{};
        for (int emptyReads = 0; out.size() < count && emptyReads < 400;) {
            const uint32_t got = port.ReadAvailable(buffer.data());
            EXPECT_LE(got, READ_CHUNK_SIZE);
            if (got == 0) {
                ++emptyReads;
                continue;
            }
            out.insert(out.end(), buffer.begin(), buffer.begin() + got);
        }
        return out;
    }

    PseudoTerminal m_pty;
};

Bytes AllByteValues() {
    Bytes bytes(256);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
    // The values a cooked line would swallow or rewrite, once more together.
    const Bytes lineControl = {0x00, 0x11, 0x13, 0x0D, 0x0A, 0x03, 0x04, 0x1A, 0x7F, 0xFF, 0x0D, 0x0A};
    bytes.insert(bytes.end(), lineControl.begin(), lineControl.end());
    return bytes;
}

TEST_F(SerialPortOverPty, OpensAndConfiguresRaw8N1At921600) {
    SerialPort port;
    ASSERT_TRUE(port.Open(kPortNumber));
    EXPECT_TRUE(port.IsOpen());

    // On Linux the master side reports the slave's settings.
    termios tio{};
    ASSERT_EQ(tcgetattr(m_pty.Master(), &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B921600));
    EXPECT_EQ(cfgetispeed(&tio), static_cast<speed_t>(B921600));
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | PARMRK), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
}

TEST_F(SerialPortOverPty, BytesPassUnchangedBothWays) {
    SerialPort port;
    ASSERT_TRUE(port.Open(kPortNumber));
    const Bytes bytes = AllByteValues();

    ASSERT_TRUE(m_pty.WriteMaster(bytes));
    EXPECT_EQ(ReadFromPort(port, bytes.size()), bytes);

    EXPECT_EQ(port.WriteFrame(bytes.data(), static_cast<uint32_t>(bytes.size()), 50), bytes.size());
    EXPECT_EQ(m_pty.ReadMaster(bytes.size()), bytes);
    // Nothing was echoed back to the device.
    EXPECT_EQ(m_pty.ReadMaster(1), Bytes{});
}

TEST_F(SerialPortOverPty, ReadReturnsAtMost256BytesAndTheRestLater) {
    SerialPort port;
    ASSERT_TRUE(port.Open(kPortNumber));
    std::array<uint8_t, 2048> buffer{};
    EXPECT_EQ(port.ReadAvailable(buffer.data()), 0u);

    const Bytes bytes = tools::PatternBytes(1000, 42);
    ASSERT_TRUE(m_pty.WriteMaster(bytes));
    EXPECT_EQ(ReadFromPort(port, bytes.size()), bytes);
    EXPECT_EQ(port.ReadAvailable(buffer.data()), 0u);
}

TEST_F(SerialPortOverPty, WriteFrameReturnsTheCountWritten) {
    SerialPort port;
    ASSERT_TRUE(port.Open(kPortNumber));
    const Bytes frame = tools::PatternBytes(527, 7);
    EXPECT_EQ(port.WriteFrame(frame.data(), static_cast<uint32_t>(frame.size()), 50), 527u);
    EXPECT_EQ(m_pty.ReadMaster(frame.size()), frame);
}

// A device that takes nothing more (the master side is not read): the write gives up after
// its wait and reports exactly the bytes that went out.
TEST_F(SerialPortOverPty, WriteFrameOnAFullLineReturnsTheCountTaken) {
    SerialPort port;
    ASSERT_TRUE(port.Open(kPortNumber));
    const Bytes bytes = tools::PatternBytes(1024 * 1024, 13);
    const uint32_t written = port.WriteFrame(bytes.data(), static_cast<uint32_t>(bytes.size()), 20);
    ASSERT_GT(written, 0u);
    ASSERT_LT(written, bytes.size());
    EXPECT_EQ(m_pty.ReadMaster(written), Bytes(bytes.begin(), bytes.begin() + written));
    EXPECT_EQ(m_pty.ReadMaster(1), Bytes{});
}

TEST_F(SerialPortOverPty, ClosedPortWritesAndReadsNothing) {
    SerialPort port;
    const Bytes frame = {0x44, 0x4C, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00};
    std::array<uint8_t, 256> buffer{};
    EXPECT_EQ(port.WriteFrame(frame.data(), static_cast<uint32_t>(frame.size()), 5), 0u);
    EXPECT_EQ(port.ReadAvailable(buffer.data()), 0u);

    ASSERT_TRUE(port.Open(kPortNumber));
    port.Close();
    EXPECT_FALSE(port.IsOpen());
    port.Close();
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(port.WriteFrame(frame.data(), static_cast<uint32_t>(frame.size()), 5), 0u);
    EXPECT_EQ(port.ReadAvailable(buffer.data()), 0u);
    EXPECT_EQ(m_pty.ReadMaster(1), Bytes{});

    // Closed twice, it still opens again.
    ASSERT_TRUE(port.Open(kPortNumber));
    EXPECT_EQ(port.WriteFrame(frame.data(), static_cast<uint32_t>(frame.size()), 5), frame.size());
    EXPECT_EQ(m_pty.ReadMaster(frame.size()), frame);
}

TEST_F(SerialPortOverPty, OpenOnAnOpenPortKeepsTheFirstPort) {
    PseudoTerminal other;
    ASSERT_TRUE(other.Valid());
    ASSERT_TRUE(BindComNumber(kOtherPortNumber, other.SlavePath()));
    SerialPort port;
    ASSERT_TRUE(port.Open(kPortNumber));
    EXPECT_TRUE(port.Open(kOtherPortNumber));
    EXPECT_TRUE(port.Open(0));

    const Bytes frame = {0x01, 0x02, 0x03};
    EXPECT_EQ(port.WriteFrame(frame.data(), 3, 5), 3u);
    EXPECT_EQ(m_pty.ReadMaster(3), frame);
    EXPECT_EQ(other.ReadMaster(1), Bytes{});

    // The second port was never taken: another user can have it.
    SerialPort second;
    EXPECT_TRUE(second.Open(kOtherPortNumber));
}

TEST_F(SerialPortOverPty, FailedOpensLeaveNothingOpen) {
    unit::ScratchDir dir;
    ASSERT_TRUE(dir.Valid());
    struct Case {
        std::string name;
        std::function<int()> number;
        SerialFailure failure;
        std::string error;  // what the cause says
    };
    const std::vector<Case> cases = {
        {"NumberZero", [] { return 0; }, SerialFailure::NoSuchPort, "COM0: no device node has that number"},
        {"NumberWithoutNode", [] { return 200; }, SerialFailure::NoSuchPort, "COM200: no device node"},
        {"NegativeNumber", [] { return -1; }, SerialFailure::NoSuchPort, "COM-1: no device node"},
        {"MissingNode",
         [&dir] {
             BindComNumber(kScratchNumber, dir.Path("gone"));
             return kScratchNumber;
         },
         SerialFailure::NoSuchPort, dir.Path("gone") + ": No such file or directory"},
        {"RegularFile",
         [&dir] {
             BindComNumber(kScratchNumber, dir.WriteFile("not-a-tty", {1, 2, 3}));
             return kScratchNumber;
         },
         SerialFailure::NotSerial, "not-a-tty: not a serial port"},
        {"Directory",
         [&dir] {
             BindComNumber(kScratchNumber, dir.Path(""));
             return kScratchNumber;
         },
         SerialFailure::Other, "Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int number = c.number();
        const size_t descriptorsBefore = unit::OpenDescriptorCount();
        SerialPort port;
        EXPECT_FALSE(port.Open(number));
        EXPECT_FALSE(port.IsOpen());
        EXPECT_EQ(unit::OpenDescriptorCount(), descriptorsBefore);
        EXPECT_EQ(port.LastFailure(), c.failure);
        EXPECT_NE(port.LastError().find(c.error), std::string::npos) << port.LastError();
    }
}

TEST_F(SerialPortOverPty, SecondPortCannotOpenWhileTheFirstHoldsIt) {
    auto first = std::make_unique<SerialPort>();
    ASSERT_TRUE(first->Open(kPortNumber));

    SerialPort second;
    const size_t descriptorsBefore = unit::OpenDescriptorCount();
    EXPECT_FALSE(second.Open(kPortNumber));
    EXPECT_FALSE(second.IsOpen());
    EXPECT_EQ(unit::OpenDescriptorCount(), descriptorsBefore);
    EXPECT_EQ(second.LastFailure(), SerialFailure::Busy) << second.LastError();

    // The first one is undisturbed by the attempt.
    const Bytes frame = {0x10, 0x20};
    EXPECT_EQ(first->WriteFrame(frame.data(), 2, 5), 2u);
    EXPECT_EQ(m_pty.ReadMaster(2), frame);

    first->Close();
    EXPECT_TRUE(second.Open(kPortNumber));
    EXPECT_EQ(second.LastFailure(), SerialFailure::None) << "a good open clears the cause";
    EXPECT_EQ(second.LastError(), "");
    second.Close();

    // Destroying an open port lets it go as well.
    ASSERT_TRUE(first->Open(kPortNumber));
    first.reset();
    EXPECT_TRUE(second.Open(kPortNumber));
}

// Another program that takes the lock on the node keeps the port out.
TEST_F(SerialPortOverPty, NodeLockedByAnotherUserCannotBeOpened) {
    const int holder = ::open(m_pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);

    SerialPort port;
    EXPECT_FALSE(port.Open(kPortNumber));
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(port.LastFailure(), SerialFailure::Busy);
    EXPECT_NE(port.LastError().find("busy"), std::string::npos) << port.LastError();

    ::close(holder);
    EXPECT_TRUE(port.Open(kPortNumber));
}

// The device goes away (the master side closes): reads give nothing and a frame no longer
// goes out whole.
TEST_F(SerialPortOverPty, DeviceGoneReadsNothingAndWritesShort) {
    SerialPort port;
    ASSERT_TRUE(port.Open(kPortNumber));
    m_pty.CloseMaster();

    std::array<uint8_t, 256> buffer{};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(port.ReadAvailable(buffer.data()), 0u);
    const Bytes frame = tools::PatternBytes(263, 3);
    EXPECT_LT(port.WriteFrame(frame.data(), static_cast<uint32_t>(frame.size()), 50), frame.size());
    port.Close();
    EXPECT_FALSE(port.IsOpen());
}

// Why the line fails is told apart from a line that is merely quiet: a device that goes away
// is Gone, found by a read or by a write, named by its node, and kept (through Close) until
// the next Open.
TEST_F(SerialPortOverPty, ADeviceGoneIsTheLinesFailureUntilTheNextOpen) {
    const struct {
        const char* name;
        bool byWrite;
    } cases[] = {{"FoundByARead", false}, {"FoundByAWrite", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PseudoTerminal pty;
        ASSERT_TRUE(pty.Valid());
        ASSERT_TRUE(BindComNumber(kScratchNumber, pty.SlavePath()));
        SerialPort port;
        ASSERT_TRUE(port.Open(kScratchNumber));
        std::array<uint8_t, 256> buffer{};
        // Nothing to read, and a frame that goes out, are no failure.
        EXPECT_EQ(port.ReadAvailable(buffer.data()), 0u);
        const Bytes frame = tools::PatternBytes(20, 5);
        EXPECT_EQ(port.WriteFrame(frame.data(), static_cast<uint32_t>(frame.size()), 50), frame.size());
        EXPECT_EQ(port.LineFailure().fault, LineFault::None) << port.LineFailure().text;

        pty.CloseMaster();
        if (c.byWrite) {
            EXPECT_LT(port.WriteFrame(frame.data(), static_cast<uint32_t>(frame.size()), 50), frame.size());
        } else {
            EXPECT_EQ(port.ReadAvailable(buffer.data()), 0u);
        }
        const LineError gone = port.LineFailure();
        EXPECT_EQ(gone.fault, LineFault::Gone);
        EXPECT_EQ(gone.text.rfind(pty.SlavePath() + ": ", 0), 0u) << gone.text;
        // The first failure stays while the line stays dead, and after Close.
        EXPECT_EQ(port.ReadAvailable(buffer.data()), 0u);
        EXPECT_LT(port.WriteFrame(frame.data(), static_cast<uint32_t>(frame.size()), 50), frame.size());
        EXPECT_EQ(port.LineFailure().text, gone.text);
        port.Close();
        EXPECT_EQ(port.LineFailure().fault, LineFault::Gone);
        // The next Open starts afresh, whether or not it opens. (The node is not tried again:
        // a pseudo-terminal's number is handed to the next one made.)
        ASSERT_TRUE(BindComNumber(kScratchNumber, pty.SlavePath() + ".gone"));
        EXPECT_FALSE(port.Open(kScratchNumber));
        EXPECT_EQ(port.LineFailure().fault, LineFault::None);
        ASSERT_TRUE(port.Open(kPortNumber));
        EXPECT_EQ(port.LineFailure().fault, LineFault::None);
        UnbindComNumber(kScratchNumber);
    }
}

}  // namespace
}  // namespace tolvane

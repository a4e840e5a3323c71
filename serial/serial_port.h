// The COM port the updater talks through: 921600 bit/s, 8 data bits, no parity, one stop
// bit, no flow control, raw bytes, used by this program alone while it is open.
// One backend per platform (serial_port_posix.cpp, ...); this header includes none of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "serial/serial_channel.h"

namespace tolvane {

inline constexpr uint32_t SERIAL_BAUD_RATE = 921600;
inline constexpr uint32_t SERIAL_QUEUE_SIZE = 2048;

class SerialPort final : public SerialChannel {
public:
    SerialPort();
    ~SerialPort() override;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens the node that the COM-number rule gives for `portNumber`.
    bool Open(int portNumber) override;
    // Opens a device node by path; the same steps as Open.
    bool OpenPath(const std::string& path);
    void Close() override;
    bool IsOpen() const override { return m_open.load(std::memory_order_acquire); }

    // The cause of the last failed Open: its kind, and a text naming the port and the system's
    // reason ("/dev/ttyACM0: Permission denied"). Cleared by an Open that succeeds. Read it on
    // the thread that opens the port, or after that thread has finished.
    SerialFailure LastFailure() const { return m_failure; }
    const std::string& LastError() const { return m_error; }
    OpenError OpenFailure() const override { return {m_failure, m_error}; }
    uint32_t ReadAvailable(uint8_t* buffer) override;
    void DiscardInput() override;
    uint32_t WriteFrame(const uint8_t* bytes, uint32_t length, uint32_t waitMs) override;
    LineError LineFailure() const override { return m_lineError; }

private:
    struct Backend;                      // the platform's handle and records
    std::unique_ptr<Backend> m_backend;  // exists for the port's whole life
    std::atomic<bool> m_open{false};     // read by other threads; the handle is the worker's
    SerialFailure m_failure = SerialFailure::None;
    std::string m_error;

    std::string m_path;     // the node or device path the port was opened by, for messages
    LineError m_lineError;  // see LineFailure

    bool Fail(SerialFailure failure, std::string text);
    // A read or write failed: kept unless an earlier failure since bytes last moved is.
    void NoteLineFailure(LineFault fault, const std::string& reason) {
        if (m_lineError.fault == LineFault::None) m_lineError = {fault, m_path + ": " + reason};
    }
    // Bytes moved: the line works again.
    void NoteBytesMoved() {
        if (m_lineError.fault != LineFault::None) m_lineError = {};
    }
};

}  // namespace tolvane

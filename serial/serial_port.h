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
    uint32_t ReadAvailable(uint8_t* buffer) override;
    void DiscardInput() override;
    uint32_t WriteFrame(const uint8_t* bytes, uint32_t length, uint32_t waitMs) override;

private:
    struct Backend;                      // the platform's handle and records
    std::unique_ptr<Backend> m_backend;  // exists for the port's whole life
    std::atomic<bool> m_open{false};     // read by other threads; the handle is the worker's
};

}  // namespace tolvane

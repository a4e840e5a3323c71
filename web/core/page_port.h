// The serial channel of the page: the worker's requests go to the page's main thread, which
// holds the Web Serial port (or the simulated device behind the same interface) and answers.
// The calls that wait (open, close, read, write) suspend the WebAssembly stack until the
// answer arrives; the worker sees the blocking calls it sees on every other platform.
#pragma once

#include <string>

#include "serial/serial_channel.h"

namespace tolvane::web {

class PagePort final : public SerialChannel {
public:
    bool Open(int portNumber) override;
    void Close() override;
    bool IsOpen() const override { return m_open; }
    uint32_t ReadAvailable(uint8_t* buffer) override;
    void DiscardInput() override;
    uint32_t WriteFrame(const uint8_t* bytes, uint32_t length, uint32_t waitMs) override;
    // The page says when a write met a port that went away (unplugged, or its device lost).
    LineError LineFailure() const override { return m_lineError; }

    // Why the last Open failed, naming the port ("the simulated device: Failed to open serial
    // port."); empty after one that succeeded.
    const std::string& LastError() const { return m_error; }
    // The page does not say why; its text does.
    OpenError OpenFailure() const override {
        return {m_error.empty() ? SerialFailure::None : SerialFailure::Other, m_error};
    }

private:
    bool m_open = false;
    std::string m_error;
    LineError m_lineError;
};

}  // namespace tolvane::web

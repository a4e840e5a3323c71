// The last request the worker wrote to the device, read off the line as it goes out, so a
// time-out or a write the port did not take can be reported with the stage it happened in.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "serial/serial_channel.h"

namespace tolvane::cli {

enum class RequestStage { None, Identify, Begin, RegionHeader, RegionData, End, Verify, Other };

struct SentRequest {
    RequestStage stage = RequestStage::None;
    uint32_t address = 0;  // a data frame's target address
    uint32_t length = 0;   // ... and its data length
};

// What a frame about to be written asks of the device; Other for bytes that are no request.
SentRequest ReadRequest(const uint8_t* bytes, uint32_t length);

// "the data frame for 0x08000400 (512 bytes)", "the end request"; empty for None.
std::string DescribeRequest(const SentRequest& request);

// The stage a request belongs to, in a word for a line of progress: "identify", "data" ...
const char* StageName(RequestStage stage);

// Passes everything through to the port it wraps and keeps the last request written.
class RequestTrace : public SerialChannel {
public:
    explicit RequestTrace(SerialChannel& port) : m_port(port) {}

    bool Open(int portNumber) override { return m_port.Open(portNumber); }
    void Close() override { m_port.Close(); }
    bool IsOpen() const override { return m_port.IsOpen(); }
    uint32_t ReadAvailable(uint8_t* buffer) override { return m_port.ReadAvailable(buffer); }
    void DiscardInput() override { m_port.DiscardInput(); }
    uint32_t WriteFrame(const uint8_t* bytes, uint32_t length, uint32_t waitMs) override;

    SentRequest LastRequest() const;

private:
    SerialChannel& m_port;
    mutable std::mutex m_lock;  // the worker writes, the flasher's main thread reads
    SentRequest m_last;
};

}  // namespace tolvane::cli

// Time and sleeping for the update worker, behind an interface so tests can drive a run's
// timeouts, pauses and reopen tries with a clock of their own instead of real waiting.
#pragma once

#include <cstdint>

namespace tolvane {

class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds from an arbitrary, steady starting point.
    virtual uint64_t GetTickCount64() = 0;
    virtual void Sleep(uint32_t milliseconds) = 0;
};

// The real clock: a monotonic millisecond count and a real sleep.
class SteadyClock final : public Clock {
public:
    uint64_t GetTickCount64() override;
    void Sleep(uint32_t milliseconds) override;
};

}  // namespace tolvane

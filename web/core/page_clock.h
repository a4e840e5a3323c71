// Time for the worker in the page: the worker's own monotonic clock (performance.now) and a
// sleep that yields to the event loop. The worker runs in a dedicated Web Worker, whose timers
// a browser does not slow when the tab is hidden, so the 1000 ms reply time-out holds there.
#pragma once

#include "update/clock.h"

namespace tolvane::web {

class PageClock final : public Clock {
public:
    uint64_t GetTickCount64() override;
    void Sleep(uint32_t milliseconds) override;
};

}  // namespace tolvane::web

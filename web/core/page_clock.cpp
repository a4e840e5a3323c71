#include "web/core/page_clock.h"

#include <emscripten.h>

namespace tolvane::web {

uint64_t PageClock::GetTickCount64() { return static_cast<uint64_t>(emscripten_get_now()); }

void PageClock::Sleep(uint32_t milliseconds) { emscripten_sleep(milliseconds); }

}  // namespace tolvane::web

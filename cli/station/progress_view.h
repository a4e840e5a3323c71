// Progress of a flashing run on the terminal: a redrawn bar with percent, bytes and rate on an
// interactive terminal, plain lines every ten percent otherwise.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "update/worker_host.h"

namespace tolvane::cli {

class ProgressView {
public:
    ProgressView(FILE* out, bool interactive) : m_out(out), m_interactive(interactive) {}

    void Update(const ProgressReport& report, uint64_t nowMs);
    // Ends the bar's line so the result starts on a line of its own.
    void Finish();

    // The bar's text for a report, without the carriage return; for a given width of bar.
    static std::string BarText(const ProgressReport& report, double bytesPerSecond, int barWidth);

private:
    FILE* m_out;
    bool m_interactive;
    bool m_drawn = false;
    int m_lastDecile = -1;
    uint64_t m_lastDrawMs = 0;
    uint64_t m_startMs = 0;
    uint32_t m_startOffset = 0;
    bool m_started = false;
};

std::string FormatBytes(uint64_t bytes);

}  // namespace tolvane::cli

#include "cli/station/progress_view.h"

#include <algorithm>

namespace tolvane::cli {

namespace {
constexpr uint64_t kRedrawIntervalMs = 100;
constexpr int kBarWidth = 30;
}  // namespace

std::string FormatBytes(uint64_t bytes) {
    char text[32];
    if (bytes < 1024) {
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
    } else if (static_cast<double>(bytes) / 1024.0 < 1023.95) {  // what would print as 1024.0 KiB is 1.00 MiB
        std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024.0);
    } else {
        std::snprintf(text, sizeof text, "%.2f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    }
    return text;
}

std::string ProgressView::BarText(const ProgressReport& report, double bytesPerSecond, int barWidth) {
    const int position = std::clamp(report.position, 0, 100);
    const int filled = position * barWidth / 100;
    std::string text = "[" + std::string(static_cast<size_t>(filled), '#') +
                       std::string(static_cast<size_t>(barWidth - filled), '.') + "] ";
    char numbers[96];
    std::snprintf(numbers, sizeof numbers, "%3d%%", position);
    text += numbers;
    if (report.imageSize > 0) {
        text += "  " + FormatBytes(report.imageOffset) + " / " + FormatBytes(report.imageSize);
        if (bytesPerSecond > 0) text += "  " + FormatBytes(static_cast<uint64_t>(bytesPerSecond)) + "/s";
    }
    return text;
}

void ProgressView::Update(const ProgressReport& report, uint64_t nowMs) {
    if (report.imageSize > 0 && !m_started) {
        m_started = true;
        m_startMs = nowMs;
        m_startOffset = report.imageOffset;
    }
    if (!m_interactive) {
        const int decile = report.position / 10;
        if (report.imageSize == 0 || decile == m_lastDecile) return;
        m_lastDecile = decile;
        std::fprintf(m_out, "progress %d%% (%u of %u bytes)\n", report.position, report.imageOffset, report.imageSize);
        std::fflush(m_out);
        return;
    }
    if (m_drawn && nowMs - m_lastDrawMs < kRedrawIntervalMs && report.position < 100) return;
    m_lastDrawMs = nowMs;
    double rate = 0;
    if (m_started && nowMs > m_startMs) {
        rate = static_cast<double>(report.imageOffset - std::min(report.imageOffset, m_startOffset)) * 1000.0 /
               static_cast<double>(nowMs - m_startMs);
    }
    std::fprintf(m_out, "\r%s\033[K", BarText(report, rate, kBarWidth).c_str());
    std::fflush(m_out);
    m_drawn = true;
}

void ProgressView::Finish() {
    if (m_interactive && m_drawn) {
        std::fputc('\n', m_out);
        std::fflush(m_out);
    }
    m_drawn = false;
}

}  // namespace tolvane::cli

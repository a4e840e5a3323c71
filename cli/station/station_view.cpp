#include "cli/station/station_view.h"

#include <algorithm>

#include "cli/station/progress_view.h"
#include "update/update_result.h"

namespace tolvane::cli {

namespace {

constexpr uint64_t kRedrawIntervalMs = 100;

std::string VariantText(const std::optional<uint8_t>& variant) {
    if (!variant) return "-";
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", *variant);
    return text;
}

std::string Padded(std::string text, size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

// Cuts a line to the terminal's width, so a redraw never wraps and moves the lines below.
std::string Fitted(std::string text, int width) {
    const size_t columns = static_cast<size_t>(std::max(width, 20)) - 1;
    if (text.size() > columns) text.resize(columns);
    return text;
}

size_t PortWidth(const std::vector<PortStatus>& ports) {
    size_t width = 4;
    for (const PortStatus& status : ports) width = std::max(width, status.port.size());
    return width;
}

}  // namespace

std::string StationView::LineText(const PortStatus& status, size_t portWidth, int width) {
    std::string text = Padded(status.port, portWidth) + "  ";
    std::string device = status.device;
    if (status.variant) device += (device.empty() ? "variant " : " variant ") + VariantText(status.variant);
    text += Padded(device.empty() ? "-" : device, 12) + "  ";
    if (status.result) {
        text += std::string(ResultText(*status.result));
    } else {
        char numbers[32];
        std::snprintf(numbers, sizeof numbers, "%3d%%", std::clamp(status.progress.position, 0, 100));
        text += Padded(status.stage, 8) + " " + numbers;
        if (status.progress.imageSize > 0) {
            text += "  " + FormatBytes(status.progress.imageOffset) + " / " + FormatBytes(status.progress.imageSize);
            if (status.bytesPerSecond > 0)
                text += "  " + FormatBytes(static_cast<uint64_t>(status.bytesPerSecond)) + "/s";
        }
    }
    return Fitted(text, width);
}

void StationView::Draw(const std::vector<PortStatus>& ports) {
    std::string frame;
    // Back to the first line of the block drawn before, then every line anew.
    if (m_drawnLines > 0) frame += "\033[" + std::to_string(m_drawnLines) + "A";
    const size_t portWidth = PortWidth(ports);
    for (const PortStatus& status : ports) frame += "\r" + LineText(status, portWidth, m_width) + "\033[K\n";
    std::fputs(frame.c_str(), m_out);
    std::fflush(m_out);
    m_drawnLines = ports.size();
    m_drawnResults.clear();
    for (const PortStatus& status : ports) m_drawnResults.push_back(status.result);
}

void StationView::Log(const std::vector<PortStatus>& ports) {
    m_logged.resize(ports.size());
    for (size_t i = 0; i < ports.size(); ++i) {
        const PortStatus& status = ports[i];
        Logged& logged = m_logged[i];
        if (status.variant && !logged.identified) {
            logged.identified = true;
            std::fprintf(m_out, "%s: device variant %s%s%s\n", status.port.c_str(), VariantText(status.variant).c_str(),
                         status.device.empty() ? "" : ", ", status.device.c_str());
        }
        const int decile = status.progress.position / 10;
        if (status.progress.imageSize > 0 && decile != logged.decile && !logged.result) {
            logged.decile = decile;
            std::fprintf(m_out, "%s: progress %d%% (%u of %u bytes)\n", status.port.c_str(), status.progress.position,
                         status.progress.imageOffset, status.progress.imageSize);
        }
        if (status.result && !logged.result) {
            logged.result = true;
            std::fprintf(m_out, "%s: %s\n", status.port.c_str(), std::string(ResultText(*status.result)).c_str());
        }
    }
    std::fflush(m_out);
}

void StationView::Update(const std::vector<PortStatus>& ports, uint64_t nowMs) {
    if (!m_interactive) {
        Log(ports);
        return;
    }
    // A result is drawn at once; progress at most every 100 ms.
    bool newResult = m_drawnResults.size() != ports.size();
    for (size_t i = 0; !newResult && i < ports.size(); ++i) newResult = ports[i].result != m_drawnResults[i];
    if (m_drawnLines > 0 && !newResult && nowMs - m_lastDrawMs < kRedrawIntervalMs) return;
    m_lastDrawMs = nowMs;
    Draw(ports);
}

void StationView::Finish(const std::vector<PortStatus>& ports) {
    if (m_interactive) {
        Draw(ports);
    } else {
        Log(ports);
    }
}

std::string SummaryTable(const std::vector<PortSummary>& rows) {
    size_t portWidth = 4;
    size_t deviceWidth = 6;
    size_t resultWidth = 6;
    for (const PortSummary& row : rows) {
        portWidth = std::max(portWidth, row.port.size());
        deviceWidth = std::max(deviceWidth, row.device.size());
        resultWidth = std::max(resultWidth, row.result.size());
    }
    std::string table = Padded("port", portWidth) + "  " + Padded("device", deviceWidth) + "  variant  " +
                        Padded("result", resultWidth) + "  seconds\n";
    for (const PortSummary& row : rows) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%7.1f", row.seconds);
        table += Padded(row.port, portWidth) + "  " + Padded(row.device.empty() ? "-" : row.device, deviceWidth) +
                 "  " + Padded(VariantText(row.variant), 7) + "  " + Padded(row.result, resultWidth) + "  " + seconds +
                 "\n";
    }
    return table;
}

}  // namespace tolvane::cli

// What the flasher shows while it updates several ports at once: on a terminal one line per
// port (port, device, stage, percent, bytes, rate), redrawn in place and fitted to the width;
// elsewhere one line per event, each starting with its port. At the end, a summary table.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "update/worker_host.h"

namespace tolvane::cli {

struct PortStatus {
    std::string port;    // as given on the command line
    std::string device;  // what tells the device apart, "" while unknown
    std::optional<uint8_t> variant;
    std::string stage;  // the stage in a word, while running
    ProgressReport progress;
    double bytesPerSecond = 0;
    std::optional<int32_t> result;
};

class StationView {
public:
    StationView(FILE* out, bool interactive, int width) : m_out(out), m_interactive(interactive), m_width(width) {}

    void Update(const std::vector<PortStatus>& ports, uint64_t nowMs);
    // Draws the last state once more, so every line shows where its port ended.
    void Finish(const std::vector<PortStatus>& ports);

    // One port's live line, at most `width` columns; the port column is `portWidth` wide.
    static std::string LineText(const PortStatus& status, size_t portWidth, int width);

private:
    void Draw(const std::vector<PortStatus>& ports);
    void Log(const std::vector<PortStatus>& ports);

    FILE* m_out;
    bool m_interactive;
    int m_width;
    size_t m_drawnLines = 0;
    uint64_t m_lastDrawMs = 0;
    // Event lines already printed, per port.
    struct Logged {
        int decile = -1;
        bool identified = false;
        bool result = false;
    };
    std::vector<Logged> m_logged;
    std::vector<std::optional<int32_t>> m_drawnResults;
};

struct PortSummary {
    std::string port;
    std::string device;
    std::optional<uint8_t> variant;
    std::string result;  // the result text, or where a stopped run had got to
    double seconds = 0;
};

// The table printed after several ports: a header line and a line per port, in the order given.
std::string SummaryTable(const std::vector<PortSummary>& rows);

}  // namespace tolvane::cli

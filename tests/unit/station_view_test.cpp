// What the flasher shows for several ports: live lines, event lines, the summary table.
#include "cli/station/station_view.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "update/update_result.h"

namespace tolvane::cli {
namespace {

// Everything a view wrote, read back from a temporary file.
class Captured {
public:
    Captured() : m_file(std::tmpfile()) {}
    ~Captured() {
        if (m_file != nullptr) std::fclose(m_file);
    }
    FILE* File() const { return m_file; }
    std::string Text() const {
        std::fflush(m_file);
        std::rewind(m_file);
        std::string text;
        char buffer[512];
        size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, m_file)) > 0) text.append(buffer, got);
        return text;
    }

private:
    FILE* m_file;
};

PortStatus Running(const std::string& port, int position, uint32_t offset, uint32_t size) {
    PortStatus status;
    status.port = port;
    status.variant = 1;
    status.stage = "data";
    status.progress = {position, offset, size};
    status.bytesPerSecond = 90000;
    return status;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

TEST(StationView, LiveLinesNeverWrapWhateverTheWidth) {
    PortStatus status =
        Running("/dev/serial/by-id/usb-Quarnel_Pty_Ltd_Quarnel_Debug_Probe_QN-1000-if00", 42, 440000, 1048576);
    status.device = "QN-1000 1-2.3";
    for (const int width : {0, 20, 40, 80, 200}) {
        const std::string line = StationView::LineText(status, status.port.size(), width);
        EXPECT_LT(line.size(), static_cast<size_t>(std::max(width, 20))) << width;
        EXPECT_EQ(line.find('\n'), std::string::npos);
    }
    EXPECT_NE(StationView::LineText(status, 10, 200).find(" 42%  429.7 KiB / 1.00 MiB  87.9 KiB/s"), std::string::npos);
    status.result = UPDATE_ERR_TIMEOUT;
    EXPECT_NE(StationView::LineText(status, 10, 200).find("Communication Timeout"), std::string::npos);
}

// On a terminal the block of lines is drawn once and then redrawn in place: every redraw
// goes back up exactly as many lines as there are ports.
TEST(StationView, TerminalRedrawsTheBlockInPlace) {
    Captured out;
    StationView view(out.File(), true, 80);
    std::vector<PortStatus> ports = {Running("COM7", 10, 100, 1000), Running("COM8", 20, 200, 1000)};
    view.Update(ports, 0);
    view.Update(ports, 50);  // too soon for progress alone
    ports[0].result = UPDATE_SUCCESS;
    view.Update(ports, 60);  // a result is drawn at once
    view.Finish(ports);
    const std::string text = out.Text();
    EXPECT_EQ(Count(text, "\033[2A"), 2u);
    EXPECT_EQ(Count(text, "COM8"), 3u);
    EXPECT_EQ(text.substr(0, 5), "\rCOM7");
}

// Elsewhere each event is one line, once, starting with its port.
TEST(StationView, ElsewhereEachEventIsOneLineOnce) {
    Captured out;
    StationView view(out.File(), false, 80);
    std::vector<PortStatus> ports = {Running("COM7", 10, 100, 1000), Running("COM8", 0, 0, 0)};
    ports[1].variant.reset();
    for (int i = 0; i < 3; ++i) view.Update(ports, static_cast<uint64_t>(i) * 1000);
    ports[0].progress = {100, 1000, 1000};
    ports[0].result = UPDATE_SUCCESS;
    ports[1].result = UPDATE_ERR_TIMEOUT;
    view.Update(ports, 4000);
    view.Finish(ports);
    EXPECT_EQ(out.Text(),
              "COM7: device variant 0x01\n"
              "COM7: progress 10% (100 of 1000 bytes)\n"
              "COM7: progress 100% (1000 of 1000 bytes)\n"
              "COM7: Upgrade Successful\n"
              "COM8: Communication Timeout\n");
}

TEST(StationView, SummaryTableHasARowPerPortInOrder) {
    const std::string table = SummaryTable({
        {"/dev/ttyACM1", "QN-1001", 2, "Broken Update Package", 1.25},
        {"COM7", "", std::nullopt, "Stopped at data, 4096 of 65536 bytes", 12.0},
    });
    EXPECT_EQ(table,
              "port          device   variant  result                                seconds\n"
              "/dev/ttyACM1  QN-1001  0x02     Broken Update Package                     1.2\n"
              "COM7          -        -        Stopped at data, 4096 of 65536 bytes     12.0\n");
}

}  // namespace
}  // namespace tolvane::cli

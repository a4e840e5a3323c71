#include "cli/station/progress_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvane::cli {
namespace {

TEST(FormatBytes, UnitChangesAt1KiBAnd1MiB) {
    struct Case {
        uint64_t bytes;
        std::string text;
    };
    const std::vector<Case> cases = {
        {0, "0 B"},        {512, "512 B"},    {1023, "1023 B"},          {1024, "1.0 KiB"},
        {2048, "2.0 KiB"}, {1536, "1.5 KiB"}, {1024 * 1024, "1.00 MiB"}, {3 * 1024 * 1024, "3.00 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(FormatBytes(c.bytes), c.text);
    }
}

TEST(ProgressBar, TextForReports) {
    struct Case {
        ProgressReport report;
        double rate;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{0, 0, 0}, 0, "[..........]   0%"},
        {{50, 512, 1024}, 0, "[#####.....]  50%  512 B / 1.0 KiB"},
        {{50, 512, 1024}, 2048, "[#####.....]  50%  512 B / 1.0 KiB  2.0 KiB/s"},
        {{99, 1000, 1024}, 0, "[#########.]  99%  1000 B / 1.0 KiB"},
        {{100, 3 * 1024 * 1024, 3 * 1024 * 1024}, 0, "[##########] 100%  3.00 MiB / 3.00 MiB"},
        {{150, 0, 0}, 0, "[##########] 100%"},
        {{-5, 0, 0}, 0, "[..........]   0%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ProgressView::BarText(c.report, c.rate, 10), c.text);
    }
}

}  // namespace
}  // namespace tolvane::cli

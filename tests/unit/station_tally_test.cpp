// The exit status a station's units add up to, for each way the flasher drives them.
#include "cli/station/station.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "update/update_result.h"

namespace tolvane::cli {
namespace {

constexpr int kStopCode = EXIT_INTERRUPTED;
constexpr int32_t kTimeout = UPDATE_ERR_TIMEOUT;
constexpr int32_t kBroken = UPDATE_ERR_BROKEN_PACKAGE;

struct Ending {
    int32_t code;
    uint32_t order;  // the unit's place among those started
};

TEST(StationTally, ExitStatus) {
    struct Case {
        std::string name;
        FirstFailure firstFailure;
        std::vector<Ending> endings;  // in the order the units ended
        bool stopped;
        bool recordFailed;
        int status;
    };
    const std::vector<Case> cases = {
        {"nothing ended", FirstFailure::InOrderGiven, {}, false, false, 0},
        {"every unit passed", FirstFailure::InOrderGiven, {{0, 0}, {0, 1}}, false, false, 0},
        {"a result not recorded fails a passing station",
         FirstFailure::FirstToFail,
         {{0, 0}},
         false,
         true,
         EXIT_RECORD_FAILED},
        {"a failure outweighs a result not recorded",
         FirstFailure::FirstToFail,
         {{kTimeout, 0}},
         false,
         true,
         kTimeout},
        {"several ports: the first in the order given",
         FirstFailure::InOrderGiven,
         {{kBroken, 2}, {0, 0}, {kTimeout, 1}},
         false,
         false,
         kTimeout},
        {"watching: the first to fail",
         FirstFailure::FirstToFail,
         {{kBroken, 2}, {0, 0}, {kTimeout, 1}},
         false,
         false,
         kBroken},
        {"a stop outweighs failures", FirstFailure::InOrderGiven, {{kTimeout, 0}}, true, false, kStopCode},
        {"a stop outweighs a result not recorded", FirstFailure::FirstToFail, {{0, 0}}, true, true, kStopCode},
        {"stopped with nothing ended", FirstFailure::FirstToFail, {}, true, false, kStopCode},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StationTally tally(c.firstFailure);
        for (const Ending& ending : c.endings) tally.Ended(ending.code, ending.order);
        if (c.stopped) tally.Stopped();
        if (c.recordFailed) tally.RecordFailed();
        EXPECT_EQ(tally.ExitStatus(kStopCode), c.status);
    }
}

TEST(StationTally, CountsPassedAndFailed) {
    StationTally tally(FirstFailure::FirstToFail);
    for (const int32_t code : {0, kTimeout, 0, kBroken, 0}) tally.Ended(code, 0);
    tally.Stopped();
    EXPECT_EQ(tally.Passed(), 3u);
    EXPECT_EQ(tally.Failed(), 2u);
}

}  // namespace
}  // namespace tolvane::cli

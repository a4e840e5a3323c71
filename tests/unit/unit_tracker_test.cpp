// Which devices a watching flasher updates: each once per plugging in.
#include "cli/station/unit_tracker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvane::cli {
namespace {

ListedPort Port(int comNumber, const std::string& serial, const std::string& location = "") {
    ListedPort port;
    port.comNumber = comNumber;
    if (!serial.empty() || !location.empty()) {
        port.device = UsbPortPlace{};
        port.device->serialNumber = serial;
        port.device->location = location;
    }
    return port;
}

std::vector<int> Numbers(const std::vector<ListedPort>& ports) {
    std::vector<int> numbers;
    for (const ListedPort& port : ports) numbers.push_back(port.comNumber);
    return numbers;
}

TEST(UnitTracker, KeysPreferTheSerialNumberThenThePlaceThenThePort) {
    EXPECT_EQ(UnitKey(Port(65, "QN-1", "1-2")), "serial QN-1");
    EXPECT_EQ(UnitKey(Port(65, "", "1-2.3")), "location 1-2.3");
    EXPECT_EQ(UnitKey(Port(7, "")), "port COM7");
}

// A walk through a station's day, one look at the list per step, on a clock of its own.
TEST(UnitTracker, EachDeviceOncePerPlugging) {
    UnitTracker tracker(3000);
    const ListedPort a = Port(65, "QN-1");
    const ListedPort b = Port(66, "QN-2");
    const ListedPort aElsewhere = Port(67, "QN-1");  // the same board on another port
    struct Step {
        const char* what;
        uint64_t atMs;
        std::vector<ListedPort> present;
        std::vector<std::string> finished;  // updates that end after this look
        std::vector<int> started;
    };
    const std::vector<Step> steps = {
        {"nothing plugged in", 0, {}, {}, {}},
        {"a arrives", 100, {a}, {}, {65}},
        {"a is still being updated", 200, {a}, {"serial QN-1"}, {}},
        {"a stays after its update", 5000, {a}, {}, {}},
        {"b arrives beside a", 5100, {a, b}, {}, {66}},
        {"a restarts: gone a moment", 5200, {b}, {}, {}},
        {"a is back within the grace", 6000, {a, b}, {"serial QN-2"}, {}},
        {"both unplugged", 7000, {}, {}, {}},
        {"not long enough yet", 8900, {}, {}, {}},
        {"a comes back just too soon", 8950, {a}, {}, {}},
        {"gone long enough", 12000, {}, {}, {}},
        {"a plugged in again, on another port", 12100, {aElsewhere}, {}, {67}},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(Numbers(tracker.Arrivals(step.present, step.atMs)), step.started) << step.what;
        for (const std::string& key : step.finished) tracker.Finished(key);
    }
}

// A device that leaves during its update is not started again until that update has ended.
TEST(UnitTracker, ADeviceBeingUpdatedIsNeverStartedTwice) {
    UnitTracker tracker(1000);
    const ListedPort a = Port(65, "QN-1");
    EXPECT_EQ(Numbers(tracker.Arrivals({a}, 0)), std::vector<int>{65});
    EXPECT_TRUE(tracker.Arrivals({}, 5000).empty());
    EXPECT_TRUE(tracker.Arrivals({a}, 6000).empty());
    tracker.Finished("serial QN-1");
    EXPECT_TRUE(tracker.Arrivals({}, 6500).empty());
    EXPECT_TRUE(tracker.Arrivals({a}, 7600).empty()) << "a gap between looks is no unplugging";
    EXPECT_TRUE(tracker.Arrivals({}, 8700).empty());
    EXPECT_EQ(Numbers(tracker.Arrivals({a}, 8800)), std::vector<int>{65});
}

// Two ports with one key (two ports of one device, or boards sharing a serial number): one update.
TEST(UnitTracker, OneUpdatePerKey) {
    UnitTracker tracker;
    EXPECT_EQ(Numbers(tracker.Arrivals({Port(65, "QN-1"), Port(66, "QN-1")}, 0)), std::vector<int>{65});
}

}  // namespace
}  // namespace tolvane::cli

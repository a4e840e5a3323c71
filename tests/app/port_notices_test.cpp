// Batches of device-change notices folded into one rebuild: which port the rebuild keeps, for
// the port in use open (COM3) or not.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/port_notices.h"

namespace tolvane {
namespace {

DeviceChangeNotice Arrival(std::string name) {
    return {NOTICE_DEVICE_ARRIVAL, true, NOTICE_DEVICE_TYPE_PORT, std::move(name)};
}
DeviceChangeNotice Removal(std::string name) {
    return {NOTICE_DEVICE_REMOVE_COMPLETE, true, NOTICE_DEVICE_TYPE_PORT, std::move(name)};
}
DeviceChangeNotice QueryRemove(std::string name) {
    return {NOTICE_DEVICE_QUERY_REMOVE, true, NOTICE_DEVICE_TYPE_PORT, std::move(name)};
}

constexpr int kKeepSelection = -1;
constexpr int kInUse = 3;

TEST(PortNoticeBatches, KeepThePortInUseWhenAnyNoticeAsksForIt) {
    struct Case {
        const char* name;
        bool portOpen;
        std::vector<DeviceChangeNotice> batch;
        std::optional<int> keep;  // nothing: no rebuild
    };
    const std::vector<Case> cases = {
        {"empty", true, {}, std::nullopt},
        {"only notices that concern no port",
         true,
         {Arrival("LPT1"), QueryRemove("COM3"), Arrival("COM0")},
         std::nullopt},
        {"port closed: arrivals and removals",
         false,
         {Arrival("COM5"), Removal("COM6"), Removal("COM3")},
         kKeepSelection},
        {"port open: other ports come", true, {Arrival("COM5"), Arrival("COM6")}, kInUse},
        {"port open: other ports go", true, {Removal("COM5"), Removal("\\\\.\\COM6")}, kInUse},
        {"the port in use goes alone", true, {Removal("COM3"), Arrival("LPT1")}, kKeepSelection},
        {"the port in use goes, then another comes", true, {Removal("COM3"), Arrival("COM5")}, kInUse},
        {"another comes, then the port in use goes", true, {Arrival("COM5"), Removal("COM3")}, kInUse},
        {"the port in use goes among other removals",
         true,
         {Removal("COM4"), Removal("COM3"), Removal("COM5")},
         kInUse},
        {"a name longer than the port's path is another port's", true, {Removal("\\\\.\\COM3")}, kInUse},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PortInUse inUse{c.portOpen, kInUse};
        EXPECT_EQ(RebuildForBatch(c.batch, inUse), c.keep);
    }
}

TEST(PortNoticeBatches, AOneNoticeBatchAsksWhatThatNoticeAsks) {
    const std::vector<DeviceChangeNotice> notices = {Arrival("COM5"), Removal("COM3"),     Removal("COM4"),
                                                     Arrival("LPT1"), QueryRemove("COM3"), Removal("com3")};
    for (const bool open : {false, true}) {
        for (const DeviceChangeNotice& notice : notices) {
            SCOPED_TRACE(notice.portName);
            const PortInUse inUse{open, kInUse};
            EXPECT_EQ(RebuildForBatch(std::vector<DeviceChangeNotice>{notice}, inUse), RebuildForNotice(notice, inUse));
        }
    }
}

TEST(PortNoticeBatches, GatheringStartsWithTheFirstNoticeAndEndsWhenTaken) {
    PendingPortNotices pending;
    EXPECT_TRUE(pending.Empty());
    EXPECT_TRUE(pending.Add(Arrival("COM5"))) << "the first starts the timer";
    EXPECT_FALSE(pending.Add(Removal("COM6")));
    EXPECT_FALSE(pending.Add(Arrival("LPT1")));
    const std::vector<DeviceChangeNotice> batch = pending.Take();
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_EQ(batch[0].portName, "COM5");
    EXPECT_EQ(batch[1].portName, "COM6");
    EXPECT_EQ(batch[2].portName, "LPT1");
    EXPECT_TRUE(pending.Empty());
    EXPECT_TRUE(pending.Add(Removal("COM5"))) << "a new batch";
}

}  // namespace
}  // namespace tolvane

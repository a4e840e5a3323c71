// What the flasher says on standard error beside a failed run's result text.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>

#include "cli/failure_cause.h"
#include "tools/image_format.h"
#include "unit_support.h"
#include "update/frame_senders.h"
#include "update/update_result.h"

namespace tolvane::cli {
namespace {

TEST(FailureCause, NamesThePortFileOrPlaceAndTheReason) {
    unit::ScratchDir dir;
    ASSERT_TRUE(dir.Valid());
    const tools::Bytes image = tools::BuildImage({{0x08000000, tools::PatternBytes(600, 1), "r"}});
    const std::string package = dir.WriteFile("pkg.bin", tools::BuildContainer({{0x01, image}, {0x03, image}, {0xFF, image}}));
    const std::string plain = dir.WriteFile("plain.bin", image);
    const std::string help = "use the dialout group";
    ProgressReport midway;
    midway.imageOffset = 768;
    midway.imageSize = 1880;
    const SentRequest dataFrame{RequestStage::RegionData, 0x08000300, 512};

    struct Case {
        const char* name;
        FailureFacts facts;
        std::string said;  // empty: nothing beside the result text
    };
    const std::vector<Case> cases = {
        {"PortMissing", {UPDATE_ERR_OPEN_PORT, SerialFailure::NoSuchPort, "/dev/ttyACM9: No such file or directory", plain, 0xFF, {}, {}},
         "tolvane-flash: cannot open /dev/ttyACM9: No such file or directory\n"},
        {"PortDenied", {UPDATE_ERR_OPEN_PORT, SerialFailure::PermissionDenied, "/dev/ttyACM0: Permission denied", plain, 0xFF, {}, {}},
         "tolvane-flash: cannot open /dev/ttyACM0: Permission denied\nuse the dialout group\n"},
        {"PortBusy", {UPDATE_ERR_OPEN_PORT, SerialFailure::Busy, "/dev/ttyACM0: busy: another program is using it", plain, 0xFF, {}, {}},
         "tolvane-flash: cannot open /dev/ttyACM0: busy: another program is using it\n"},
        {"NoPortChosen", {UPDATE_ERR_OPEN_PORT, SerialFailure::None, "", plain, 0xFF, {}, {}}, ""},
        {"SilentBeforeTheImage", {UPDATE_ERR_TIMEOUT, SerialFailure::None, "", plain, 0x01, {}, {}},
         "tolvane-flash: the device stopped answering, before any of the image was acknowledged\n"},
        {"SilentMidway", {UPDATE_ERR_TIMEOUT, SerialFailure::None, "", plain, 0x01, midway, {}},
         "tolvane-flash: the device stopped answering, after 768 of 1880 image bytes were acknowledged\n"},
        {"WriteNotTaken", {UPDATE_ERR_COMM, SerialFailure::None, "", plain, 0x01, midway, {}},
         "tolvane-flash: a frame was not taken by the port in time, after 768 of 1880 image bytes were acknowledged\n"},
        {"SilentAtAData", {UPDATE_ERR_TIMEOUT, SerialFailure::None, "", plain, 0x01, midway, dataFrame},
         "tolvane-flash: the device stopped answering the data frame for 0x08000300 (512 bytes), after 768 of 1880 image "
         "bytes were acknowledged\n"},
        {"SilentAtVerify", {UPDATE_ERR_TIMEOUT, SerialFailure::None, "", plain, 0x01, midway, {RequestStage::Verify}},
         "tolvane-flash: the device stopped answering the verify request, after 768 of 1880 image bytes were acknowledged\n"},
        {"HeaderNotTaken", {UPDATE_ERR_COMM, SerialFailure::None, "", plain, 0x01, midway, {RequestStage::RegionHeader}},
         "tolvane-flash: the port did not take a region header in time, after 768 of 1880 image bytes were acknowledged\n"},
        {"NoSectionForTheVariant", {UPDATE_ERR_BROKEN_PACKAGE, SerialFailure::None, "", package, 0x02, {}, {}},
         "tolvane-flash: " + package + " holds sections for variants 0x01, 0x03, any; the device is variant 0x02\n"},
        {"BrokenPlainImage", {UPDATE_ERR_BROKEN_PACKAGE, SerialFailure::None, "", plain, 0x02, {}, {}}, ""},
        {"Success", {UPDATE_SUCCESS, SerialFailure::None, "", plain, 0x01, {}, {}}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(DescribeFailure(c.facts, help), c.said) << c.name;

    // A package refused for its signature says why, whatever its sections.
    FailureFacts refused{UPDATE_ERR_BROKEN_PACKAGE, SerialFailure::None, "", package, 0x02, {}, {}};
    refused.signature = SignatureVerdict{SignatureState::Refused, SignatureRefusal::UnknownKey,
                                         "fw.bin.sig is signed by key 00ff, which is not among the trusted keys"};
    EXPECT_EQ(DescribeFailure(refused, help),
              "tolvane-flash: fw.bin.sig is signed by key 00ff, which is not among the trusted keys\n");
    refused.signature->state = SignatureState::Unsigned;
    EXPECT_EQ(DescribeFailure(refused, help),
              "tolvane-flash: " + package + " holds sections for variants 0x01, 0x03, any; the device is variant 0x02\n");
}

// The page holds the package in memory and prints no program name.
TEST(FailureCause, FromAPackageInMemoryWithoutTheProgramName) {
    const tools::Bytes image = tools::BuildImage({{0x08000000, tools::PatternBytes(600, 1), "r"}});
    const tools::Bytes package = tools::BuildContainer({{0x01, image}, {0x03, image}});
    FailureFacts facts{UPDATE_ERR_BROKEN_PACKAGE, SerialFailure::None, "", "fw.bin", 0x02, {}, {}};
    facts.firmwareBytes = package;
    facts.firmwareSize = package.size();
    facts.lead.clear();
    EXPECT_EQ(DescribeFailure(facts, ""), "fw.bin holds sections for variants 0x01, 0x03; the device is variant 0x02\n");
    // Only the header and the table are needed, and a table cut short names nothing.
    const size_t head = PACKAGE_HEADER_SIZE + 2 * SECTION_ENTRY_SIZE;
    EXPECT_EQ(ContainerVariants(std::span<const uint8_t>(package.data(), head), package.size()), "0x01, 0x03");
    EXPECT_EQ(ContainerVariants(std::span<const uint8_t>(package.data(), head - 1), package.size()), "");
    // A file of another size than its header declares is an image to the worker: no variants.
    EXPECT_EQ(ContainerVariants(std::span<const uint8_t>(package.data(), head), package.size() + 1), "");
}

TEST(FailureCause, ContainerVariantsOnlyForAContainerWhoseHeaderChecksPass) {
    unit::ScratchDir dir;
    ASSERT_TRUE(dir.Valid());
    const tools::Bytes image = tools::BuildImage({{0x08000000, tools::PatternBytes(300, 2), "r"}});
    tools::Bytes container = tools::BuildContainer({{0x02, image}, {0x02, image}});
    EXPECT_EQ(ContainerVariants(dir.WriteFile("two.bin", container)), "0x02");
    container[14] ^= 1;  // header sum
    EXPECT_EQ(ContainerVariants(dir.WriteFile("sum.bin", container)), "");
    EXPECT_EQ(ContainerVariants(dir.WriteFile("image.bin", image)), "");
    EXPECT_EQ(ContainerVariants(dir.WriteFile("short.bin", {'Q', 'N', 'U'})), "");
    EXPECT_EQ(ContainerVariants(dir.Path("missing.bin")), "");
}

// A line that takes every byte, under the trace.
class SinkChannel final : public SerialChannel {
public:
    bool Open(int) override { return true; }
    void Close() override {}
    bool IsOpen() const override { return true; }
    uint32_t ReadAvailable(uint8_t*) override { return 0; }
    void DiscardInput() override {}
    uint32_t WriteFrame(const uint8_t*, uint32_t length, uint32_t) override { return length; }
};

class StillClock final : public Clock {
public:
    uint64_t GetTickCount64() override { return 0; }
    void Sleep(uint32_t) override {}
};

// The trace reads the frames the worker's own senders build.
TEST(FailureCause, TheTraceNamesEachRequestTheSendersWrite) {
    SinkChannel sink;
    RequestTrace trace(sink);
    StillClock clock;
    UpdateContext context;
    EXPECT_EQ(DescribeRequest(trace.LastRequest()), "");

    struct Step {
        const char* name;
        std::function<bool()> send;
        std::string said;
    };
    const tools::Bytes image = tools::BuildImage({{0x08000000, tools::PatternBytes(700, 3), "r"}});
    context.image.data.reset(new uint8_t[image.size()]);
    std::copy(image.begin(), image.end(), context.image.data.get());
    context.image.size = static_cast<uint32_t>(image.size());
    const std::vector<Step> steps = {
        {"identify", [&] { return SendControl(context, trace, CONTROL_IDENTIFY); }, "the identify request"},
        {"begin", [&] { return SendControl(context, trace, CONTROL_STAGE, STAGE_BEGIN); }, "the begin request"},
        {"header", [&] { return SendRegionHeader(context, trace, clock); }, "a region header"},
        {"data", [&] {
             context.regionAddress = 0x08000000;
             context.regionLength = 700;
             context.regionSent = 512;
             context.imageOffset = 256 + 512;
             return SendRegionData(context, trace, clock);
         }, "the data frame for 0x08000200 (188 bytes)"},
        {"end", [&] { return SendControl(context, trace, CONTROL_STAGE, STAGE_END); }, "the end request"},
        {"verify", [&] { return SendControl(context, trace, CONTROL_STAGE, STAGE_VERIFY); }, "the verify request"},
    };
    for (const Step& step : steps) {
        ASSERT_TRUE(step.send()) << step.name;
        EXPECT_EQ(DescribeRequest(trace.LastRequest()), step.said) << step.name;
    }
}

TEST(FailureCause, BytesThatAreNoWholeRequestAreJustAFrame) {
    const uint8_t data[] = {0x44, 0x4C, 0x01, FRAME_REGION_DATA, 0x00, 0x0A, 0x08, 0x00, 0x10, 0x00,
                            0x00, 0x00, 0x00, 0x02, 0xAA, 0xBB, 0x00};
    EXPECT_EQ(DescribeRequest(ReadRequest(data, sizeof data)), "the data frame for 0x08001000 (2 bytes)");
    const struct {
        const char* name;
        uint32_t length;
    } cuts[] = {{"NoBytes", 0}, {"HeaderOnly", 6}, {"PayloadCut", sizeof data - 1}};
    for (const auto& cut : cuts) EXPECT_EQ(DescribeRequest(ReadRequest(data, cut.length)), "a frame") << cut.name;
    uint8_t noSync[sizeof data];
    std::copy(std::begin(data), std::end(data), noSync);
    noSync[1] = 0x4D;
    EXPECT_EQ(DescribeRequest(ReadRequest(noSync, sizeof noSync)), "a frame");
    const uint8_t unknownStage[] = {0x44, 0x4C, 0x01, FRAME_CONTROL, 0x00, 0x02, CONTROL_STAGE, 0x07, 0x09};
    EXPECT_EQ(DescribeRequest(ReadRequest(unknownStage, sizeof unknownStage)), "a frame");
}

TEST(FailureCause, EachLineOfACauseNamesItsPort) {
    EXPECT_EQ(PrefixLines("first\nsecond\n", "/dev/ttyACM1"), "/dev/ttyACM1: first\n/dev/ttyACM1: second\n");
    EXPECT_EQ(PrefixLines("no newline", "COM7"), "COM7: no newline");
    EXPECT_EQ(PrefixLines("", "COM7"), "");
}

}  // namespace
}  // namespace tolvane::cli

#include "update/frame_senders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "update/device/image_format.h"
#include "unit_support.h"

namespace tolvane {
namespace {

using unit::Bytes;

// A line that records every write. It takes all bytes unless told to take fewer or to
// behave as a closed port.
class RecordingChannel final : public SerialChannel {
public:
    bool Open(int) override {
        open = true;
        return true;
    }
    void Close() override { open = false; }
    bool IsOpen() const override { return open; }
    uint32_t ReadAvailable(uint8_t*) override { return 0; }
    void DiscardInput() override {}
    uint32_t WriteFrame(const uint8_t* bytes, uint32_t length, uint32_t waitMs) override {
        // Recorded before the open check, so a frame offered to a closed port still shows up in
        // offered. The sequence test needs this to see the number that a failed send used.
        offered.emplace_back(bytes, bytes + length);
        waits.push_back(waitMs);
        if (!open) return 0;
        return std::min(length, acceptAtMost.value_or(length));
    }

    bool open = true;
    std::optional<uint32_t> acceptAtMost;
    std::vector<Bytes> offered;  // every frame asked to be written, whole
    std::vector<uint32_t> waits;
};

uint8_t Sum(const Bytes& bytes, size_t from, size_t to) {
    unsigned sum = 0;
    for (size_t i = from; i < to; ++i) sum += bytes[i];
    return static_cast<uint8_t>(sum);
}

void LoadImageBytes(UpdateContext& context, const Bytes& image) {
    context.image.data.reset(new uint8_t[image.size()]);
    std::copy(image.begin(), image.end(), context.image.data.get());
    context.image.size = static_cast<uint32_t>(image.size());
}

// expected is the complete frame, checksum included. For End the payload is 02 01, so the length
// field is 2 and the last byte 03; Identify has the one-byte payload 00.
struct ControlCase {
    std::string name;
    uint8_t opcode;
    uint8_t stage;
    uint8_t sequence;
    Bytes expected;
};

void PrintTo(const ControlCase& c, std::ostream* os) { *os << c.name; }

class ControlFrames : public ::testing::TestWithParam<ControlCase> {};

TEST_P(ControlFrames, BytesWaitAndNextSequence) {
    const ControlCase& c = GetParam();
    UpdateContext context;
    context.sequence = c.sequence;
    RecordingChannel port;
    ASSERT_TRUE(SendControl(context, port, c.opcode, c.stage));
    ASSERT_EQ(port.offered.size(), 1u);
    EXPECT_EQ(port.offered[0], c.expected);
    EXPECT_EQ(port.waits[0], 5u);
    // c.sequence + 1 is computed as int, so without the cast the 0xFF case would expect 256
    // instead of the wrapped 0.
    EXPECT_EQ(context.sequence, static_cast<uint8_t>(c.sequence + 1));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ControlFrames,
    ::testing::Values(
        ControlCase{"Identify", 0x00, 0, 0x00, {0x44, 0x4C, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00}},
        ControlCase{"Begin", 0x02, 0, 0x11, {0x44, 0x4C, 0x11, 0x02, 0x00, 0x02, 0x02, 0x00, 0x02}},
        ControlCase{"End", 0x02, 1, 0x80, {0x44, 0x4C, 0x80, 0x02, 0x00, 0x02, 0x02, 0x01, 0x03}},
        ControlCase{"VerifyAtLastSequence", 0x02, 2, 0xFF, {0x44, 0x4C, 0xFF, 0x02, 0x00, 0x02, 0x02, 0x02, 0x04}}),
    unit::CaseName());

// Each frame takes the next number, wrapping after 255, and a frame that could not be
// written has still used its number up.
TEST(FrameSenders, SequenceAdvancesWrapsAndIsSpentByFailedWrites) {
    UpdateContext context;
    context.sequence = 254;
    RecordingChannel port;
    LoadImageBytes(context, tools::PatternBytes(1024, 5));
    context.regionLength = 1024;

    EXPECT_TRUE(SendControl(context, port, CONTROL_IDENTIFY));
    port.acceptAtMost = 3;
    EXPECT_FALSE(SendControl(context, port, CONTROL_STAGE, STAGE_BEGIN));
    port.acceptAtMost.reset();
    port.open = false;
    EXPECT_FALSE(SendRegionHeader(context, port));
    port.open = true;
    EXPECT_TRUE(SendRegionData(context, port));
    EXPECT_TRUE(SendControl(context, port, CONTROL_STAGE, STAGE_END));

    std::vector<uint8_t> sequences;
    for (const Bytes& frame : port.offered) sequences.push_back(frame.at(2));
    EXPECT_EQ(sequences, (std::vector<uint8_t>{254, 255, 0, 1, 2}));
    EXPECT_EQ(context.sequence, 3);
}

TEST(FrameSenders, RegionHeaderCarriesTheNext256ImageBytes) {
    const Bytes image = tools::PatternBytes(700, 11);
    UpdateContext context;
    LoadImageBytes(context, image);
    context.imageOffset = 300;
    context.sequence = 0x42;
    context.state = STATE_SEND_BLOCK;
    RecordingChannel port;
    context.lastSendTime = 123456789;

    ASSERT_TRUE(SendRegionHeader(context, port));
    ASSERT_EQ(port.offered.size(), 1u);
    const Bytes& frame = port.offered[0];
    ASSERT_EQ(frame.size(), 263u);
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 6), (Bytes{0x44, 0x4C, 0x42, 0x04, 0x01, 0x00}));
    EXPECT_EQ(Bytes(frame.begin() + 6, frame.begin() + 262), Bytes(image.begin() + 300, image.begin() + 556));
    EXPECT_EQ(frame[262], Sum(image, 300, 556));
    EXPECT_EQ(port.waits[0], 50u);
    EXPECT_EQ(context.lastBlockLength, 256u);
    // The state, the send time and the reply awaited are the worker's to set.
    EXPECT_EQ(context.state, STATE_SEND_BLOCK);
    EXPECT_EQ(context.lastSendTime, 123456789u);
    EXPECT_EQ(context.awaitedBlockReply, 0);
}

// expectedLength is the smaller of 512 and what is left of the region, regionLength - regionSent:
// 1000 - 512 leaves 488. imageOffset is where the piece starts in the image and is not derived
// from regionSent.
struct DataCase {
    std::string name;
    uint32_t regionAddress;
    uint32_t regionLength;
    uint32_t regionSent;
    uint32_t imageOffset;
    uint32_t expectedLength;
};

void PrintTo(const DataCase& c, std::ostream* os) { *os << c.name; }

class RegionDataFrames : public ::testing::TestWithParam<DataCase> {};

TEST_P(RegionDataFrames, AddressLengthAndDataOfTheNextPiece) {
    const DataCase& c = GetParam();
    const Bytes image = tools::PatternBytes(2000, 17);
    UpdateContext context;
    LoadImageBytes(context, image);
    context.regionAddress = c.regionAddress;
    context.regionLength = c.regionLength;
    context.regionSent = c.regionSent;
    context.imageOffset = c.imageOffset;
    context.sequence = 9;
    context.state = STATE_SEND_BLOCK;
    RecordingChannel port;
    context.lastSendTime = 5000;

    ASSERT_TRUE(SendRegionData(context, port));
    ASSERT_EQ(port.offered.size(), 1u);
    const Bytes& frame = port.offered[0];
    const uint32_t length = c.expectedLength;
    const uint32_t address = c.regionAddress + c.regionSent;
    ASSERT_EQ(frame.size(), length + 15u);
    const uint32_t payloadLength = length + 8;
    const Bytes addressAndLength = {static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
                                    static_cast<uint8_t>(address >> 8),  static_cast<uint8_t>(address),
                                    static_cast<uint8_t>(length >> 24),  static_cast<uint8_t>(length >> 16),
                                    static_cast<uint8_t>(length >> 8),   static_cast<uint8_t>(length)};
    EXPECT_EQ(
        Bytes(frame.begin(), frame.begin() + 6),
        (Bytes{0x44, 0x4C, 0x09, 0x05, static_cast<uint8_t>(payloadLength >> 8), static_cast<uint8_t>(payloadLength)}));
    EXPECT_EQ(Bytes(frame.begin() + 6, frame.begin() + 14), addressAndLength);
    EXPECT_EQ(Bytes(frame.begin() + 14, frame.end() - 1),
              Bytes(image.begin() + c.imageOffset, image.begin() + c.imageOffset + length));
    EXPECT_EQ(frame.back(), Sum(frame, 6, frame.size() - 1));
    EXPECT_EQ(Bytes(context.lastDataHeader.begin(), context.lastDataHeader.end()), addressAndLength);
    EXPECT_EQ(port.waits[0], 50u);
    EXPECT_EQ(context.lastBlockLength, length);
    // The state, the send time and the reply awaited are the worker's to set.
    EXPECT_EQ(context.state, STATE_SEND_BLOCK);
    EXPECT_EQ(context.lastSendTime, 5000u);
    EXPECT_EQ(context.awaitedBlockReply, 0);
}

// The cases sit on edges: full 512-byte pieces, remainders of 488 and 100, a region whose last
// byte is at 0xFFFFFFFF, and a one-byte piece that is the last byte of the 2000-byte image.
INSTANTIATE_TEST_SUITE_P(Cases, RegionDataFrames,
                         ::testing::Values(DataCase{"FirstPieceOf1000", 0x08004000, 1000, 0, 256, 512},
                                           DataCase{"SecondPieceOf1000", 0x08004000, 1000, 512, 768, 488},
                                           DataCase{"Last100Bytes", 0x12345678, 612, 512, 1000, 100},
                                           DataCase{"WholeRegionOf512", 0xFFFFFE00, 512, 0, 0, 512},
                                           DataCase{"SingleByteRegion", 0x00000001, 1, 0, 1999, 1}),
                         unit::CaseName());

TEST(FrameSenders, LastPieceFrameHasLengthField100AndIs115BytesLong) {
    UpdateContext context;
    LoadImageBytes(context, tools::PatternBytes(1000, 2));
    context.regionAddress = 0x100;
    context.regionLength = 612;
    context.regionSent = 512;
    context.imageOffset = 800;
    RecordingChannel port;
    ASSERT_TRUE(SendRegionData(context, port));
    const Bytes& frame = port.offered.at(0);
    EXPECT_EQ(frame.size(), 115u);
    EXPECT_EQ(Bytes(frame.begin() + 10, frame.begin() + 14), (Bytes{0x00, 0x00, 0x00, 0x64}));
}

using Sender = std::function<bool(UpdateContext&, SerialChannel&)>;

struct FailureCase {
    std::string name;
    Sender send;
    std::optional<uint32_t> acceptAtMost;  // short write
    bool closed;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class SendFailures : public ::testing::TestWithParam<FailureCase> {};

// A frame that is not taken whole is a failed send.
TEST_P(SendFailures, ReturnFalseAndLeaveStateAlone) {
    const FailureCase& c = GetParam();
    UpdateContext context;
    LoadImageBytes(context, tools::PatternBytes(1024, 23));
    context.regionAddress = 0x1000;
    context.regionLength = 700;
    context.state = STATE_SEND_BLOCK;
    context.lastSendTime = 777;
    RecordingChannel port;
    port.acceptAtMost = c.acceptAtMost;
    port.open = !c.closed;

    EXPECT_FALSE(c.send(context, port));
    EXPECT_EQ(context.state, STATE_SEND_BLOCK);
    EXPECT_EQ(context.lastSendTime, 777u);
}

const Sender kControl = [](UpdateContext& context, SerialChannel& port) {
    return SendControl(context, port, CONTROL_STAGE, STAGE_VERIFY);
};
const Sender kHeader = [](UpdateContext& context, SerialChannel& port) { return SendRegionHeader(context, port); };
const Sender kData = [](UpdateContext& context, SerialChannel& port) { return SendRegionData(context, port); };

// The one-byte-short limits follow from the frame sizes: 9 for a stage control, 263 for a region
// header and 512 + 15 = 527 for data. If a frame size changes, these must change with it, since a
// limit at or above the size lets the send succeed.
INSTANTIATE_TEST_SUITE_P(Cases, SendFailures,
                         ::testing::Values(FailureCase{"ControlOneByteShort", kControl, 8, false},
                                           FailureCase{"ControlNothingTaken", kControl, 0, false},
                                           FailureCase{"ControlClosedPort", kControl, std::nullopt, true},
                                           FailureCase{"HeaderOneByteShort", kHeader, 262, false},
                                           FailureCase{"HeaderNothingTaken", kHeader, 0, false},
                                           FailureCase{"HeaderClosedPort", kHeader, std::nullopt, true},
                                           FailureCase{"DataOneByteShort", kData, 526, false},
                                           FailureCase{"DataHalfTaken", kData, 260, false},
                                           FailureCase{"DataClosedPort", kData, std::nullopt, true}),
                         unit::CaseName());

// Asked for more than the image holds, the senders refuse without writing and without
// reading past the image (the sanitizer build would catch a read).
TEST(FrameSenders, PiecesBeyondTheImageAreNotSent) {
    struct Case {
        std::string name;
        Sender send;
        uint32_t imageOffset;
        uint32_t regionLength;
    };
    const std::vector<Case> cases = {
        {"HeaderWith255BytesLeft", kHeader, 1024 - 255, 0},
        {"HeaderAtImageEnd", kHeader, 1024, 0},
        {"DataOneBytePastImage", kData, 1024 - 99, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateContext context;
        LoadImageBytes(context, tools::PatternBytes(1024, 29));
        context.imageOffset = c.imageOffset;
        context.regionLength = c.regionLength;
        context.state = STATE_SEND_BLOCK;
        RecordingChannel port;
        EXPECT_FALSE(c.send(context, port));
        EXPECT_TRUE(port.offered.empty());
        EXPECT_EQ(context.state, STATE_SEND_BLOCK);
    }
}

}  // namespace
}  // namespace tolvane

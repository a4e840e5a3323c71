#include "update/frame_receiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "unit_support.h"

namespace tolvane {
namespace {

using unit::Bytes;
using unit::Concat;

// Built here byte by byte rather than with the production helpers, so a wrong layout
// there cannot hide a wrong layout in the receiver.
Bytes Frame(uint8_t sequence, uint8_t type, const Bytes& payload) {
    Bytes frame = {
        0x44, 0x4C, sequence, type, static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
    frame.insert(frame.end(), payload.begin(), payload.end());
    unsigned sum = 0;
    for (uint8_t b : payload) sum += b;
    frame.push_back(static_cast<uint8_t>(sum));
    return frame;
}

Bytes WithChecksum(Bytes frame, uint8_t checksum) {
    frame.back() = checksum;
    return frame;
}

// Payload bytes that are never 0x44, so a dropped frame's remains cannot be taken for a sync byte.
Bytes QuietPayload(size_t length, uint8_t seed) {
    Bytes payload(length);
    for (size_t i = 0; i < length; ++i) {
        auto b = static_cast<uint8_t>(seed + i * 7);
        payload[i] = b == 0x44 ? uint8_t{0x45} : b;
    }
    return payload;
}

// True if no byte after the frame's first sync byte could start a new frame.
bool NoSyncByteInside(const Bytes& frame) { return std::count(frame.begin() + 1, frame.end(), uint8_t{0x44}) == 0; }

struct Delivered {
    int type;
    Bytes payload;
    bool operator==(const Delivered&) const = default;
};

void PrintTo(const Delivered& d, std::ostream* os) {
    *os << "{type " << d.type << ", " << d.payload.size() << " bytes}";
}

class Receiver {
public:
    explicit Receiver(uint8_t* buffer = nullptr, uint16_t capacity = 0) {
        if (buffer == nullptr) {
            m_receiver.SetBuffer(m_buffer.data(), static_cast<uint16_t>(m_buffer.size()));
        } else {
            m_receiver.SetBuffer(buffer, capacity);
        }
        m_receiver.SetHandler([this](int type, const uint8_t* payload, uint16_t length) {
            delivered.push_back({type, Bytes(payload, payload + length)});
        });
    }

    void Feed(const Bytes& bytes) { m_receiver.Feed(bytes.data(), static_cast<uint16_t>(bytes.size())); }

    // Feeds `bytes` in pieces of `piece` bytes.
    void FeedInPieces(const Bytes& bytes, size_t piece) {
        for (size_t at = 0; at < bytes.size(); at += piece) {
            const size_t n = std::min(piece, bytes.size() - at);
            m_receiver.Feed(bytes.data() + at, static_cast<uint16_t>(n));
        }
    }

    std::vector<Delivered> delivered;

private:
    std::array<uint8_t, 2048> m_buffer{};
    FrameReceiver m_receiver;
};

TEST(FrameReceiver, FeedWithoutBufferDeliversNothing) {
    FrameReceiver receiver;
    int calls = 0;
    receiver.SetHandler([&calls](int, const uint8_t*, uint16_t) { ++calls; });
    const Bytes frame = Frame(0, 6, Bytes(32, 0x01));
    receiver.Feed(frame.data(), static_cast<uint16_t>(frame.size()));
    EXPECT_EQ(calls, 0);
}

TEST(FrameReceiver, StatusReplySplitAnywhereIsDeliveredOnceOnItsChecksumByte) {
    Bytes payload(32);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(0xE0 + i);
    const Bytes frame = Frame(0x5A, 6, payload);
    ASSERT_EQ(frame.size(), 39u);

    for (size_t split = 0; split <= frame.size(); ++split) {
        SCOPED_TRACE("split after byte " + std::to_string(split));
        Receiver rx;
        rx.Feed(Bytes(frame.begin(), frame.begin() + static_cast<long>(split)));
        EXPECT_EQ(rx.delivered.size(), split == frame.size() ? 1u : 0u);
        rx.Feed(Bytes(frame.begin() + static_cast<long>(split), frame.end()));
        ASSERT_EQ(rx.delivered.size(), 1u);
        EXPECT_EQ(rx.delivered[0], (Delivered{6, payload}));
    }
}

TEST(FrameReceiver, FrameFedOneByteAtATimeArrivesWithItsLastByte) {
    const Bytes payload = QuietPayload(300, 3);
    const Bytes frame = Frame(1, 5, payload);
    Receiver rx;
    for (size_t i = 0; i < frame.size(); ++i) {
        rx.Feed(Bytes{frame[i]});
        ASSERT_EQ(rx.delivered.size(), i + 1 == frame.size() ? 1u : 0u) << "after byte " << i;
    }
    EXPECT_EQ(rx.delivered[0], (Delivered{5, payload}));
}

struct StreamCase {
    std::string name;
    Bytes input;
    std::vector<Delivered> expected;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class FrameReceiverStream : public ::testing::TestWithParam<StreamCase> {};

// Everything is fed in one call: each expected frame must have reached the handler, in
// order, by the time Feed returns.
TEST_P(FrameReceiverStream, DeliversExactlyTheGoodFrames) {
    Receiver rx;
    rx.Feed(GetParam().input);
    EXPECT_EQ(rx.delivered, GetParam().expected);
}

const Bytes kStatus = Bytes(32, 0x21);
const Bytes kShort = {0x01, 0x02, 0x03};

INSTANTIATE_TEST_SUITE_P(
    Cases, FrameReceiverStream,
    ::testing::Values(
        StreamCase{
            "TwoFramesInOneFeed", Concat({Frame(1, 6, kStatus), Frame(2, 2, kShort)}), {{6, kStatus}, {2, kShort}}},
        // 44 44 4C ...: the second 0x44 is a wrong second sync byte, so the frame that
        // starts at it is lost; the next good frame is still found.
        StreamCase{"RepeatedFirstSyncByteLosesThatFrame",
                   Concat({{0x44}, Frame(1, 2, kShort), Frame(2, 6, kStatus)}),
                   {{6, kStatus}}},
        StreamCase{"NoiseBeforeFrame", Concat({{0x00, 0x4C, 0xFF, 0x44, 0x00}, Frame(9, 6, kStatus)}), {{6, kStatus}}},
        // Bytes inside a payload are data, even when they look like the start of a frame.
        StreamCase{"FrameLikeBytesInsidePayload",
                   Frame(0, 6, {0x44, 0x4C, 0x00, 0x02, 0x00, 0x00, 0x00, 0x44}),
                   {{6, {0x44, 0x4C, 0x00, 0x02, 0x00, 0x00, 0x00, 0x44}}}},
        StreamCase{"HighestAcceptedType", Frame(0, 9, kShort), {{9, kShort}}},
        StreamCase{"TypeZero", Frame(0, 0, kShort), {{0, kShort}}},
        // A rejected type byte ends the frame there; the hunt resumes with the very next byte.
        StreamCase{"TypeTenDropped", Concat({{0x44, 0x4C, 0x00, 0x0A}, Frame(3, 6, kStatus)}), {{6, kStatus}}},
        StreamCase{"TypeFFDropped", Concat({{0x44, 0x4C, 0x00, 0xFF}, Frame(3, 6, kStatus)}), {{6, kStatus}}},
        StreamCase{"TypeTenFullFrameDropped", Concat({Frame(0, 10, kShort), Frame(4, 2, kShort)}), {{2, kShort}}},
        StreamCase{"EmptyPayload", Frame(0, 6, {}), {{6, {}}}},
        StreamCase{"EmptyPayloadBadChecksum",
                   Concat({WithChecksum(Frame(0, 6, {}), 0x01), Frame(1, 2, kShort)}),
                   {{2, kShort}}},
        StreamCase{"WrongChecksumDroppedNextFrameKept",
                   Concat({WithChecksum(Frame(0, 6, kStatus), 0x00), Frame(1, 2, kShort)}),
                   {{2, kShort}}},
        // The checksum covers the payload only; a receiver that also summed the header would drop this.
        StreamCase{"ChecksumIgnoresHeader", Frame(0xFE, 7, {0x80, 0x80, 0x01}), {{7, {0x80, 0x80, 0x01}}}},
        StreamCase{
            "SequenceValuesIgnored",
            Concat({Frame(0x00, 2, kShort), Frame(0x44, 2, kShort), Frame(0x4C, 2, kShort), Frame(0xFF, 2, kShort)}),
            {{2, kShort}, {2, kShort}, {2, kShort}, {2, kShort}}}),
    unit::CaseName());

// Capacity: a payload that fills the 2048-byte buffer exactly is fine; one byte more drops
// the frame, and a good frame right behind it is still found, however the bytes are split.
class FrameReceiverCapacity : public ::testing::TestWithParam<size_t> {};

TEST_P(FrameReceiverCapacity, PayloadOfCapacityDeliveredOneMoreDropped) {
    const Bytes full = QuietPayload(2048, 1);
    const Bytes oversized = QuietPayload(2049, 2);
    const Bytes oversizedFrame = Frame(0, 5, oversized);
    ASSERT_TRUE(NoSyncByteInside(oversizedFrame));

    Receiver rx;
    rx.FeedInPieces(Concat({Frame(1, 5, full), oversizedFrame, Frame(2, 6, kStatus)}), GetParam());
    ASSERT_EQ(rx.delivered.size(), 2u);
    EXPECT_EQ(rx.delivered[0], (Delivered{5, full}));
    EXPECT_EQ(rx.delivered[1], (Delivered{6, kStatus}));
}

INSTANTIATE_TEST_SUITE_P(PieceSizes, FrameReceiverCapacity, ::testing::Values(size_t{65535}, 1, 7, 100, 2048));

// A buffer smaller than the largest frame: frames that do not fit must never be written
// past it, whatever their length and however they arrive.
TEST(FrameReceiver, NeverWritesPastTheRegisteredBuffer) {
    constexpr uint16_t kCapacity = 16;
    constexpr size_t kGuard = 64;
    constexpr uint8_t kGuardByte = 0xA5;
    const Bytes fits = QuietPayload(kCapacity, 9);

    for (size_t piece : {size_t{65535}, size_t{1}, size_t{5}, size_t{17}}) {
        for (size_t length : {size_t{17}, size_t{100}, size_t{2048}, size_t{4000}}) {
            SCOPED_TRACE("payload " + std::to_string(length) + ", pieces of " + std::to_string(piece));
            std::array<uint8_t, kCapacity + kGuard> memory{};
            std::fill(memory.begin() + kCapacity, memory.end(), kGuardByte);
            const Bytes tooLarge = Frame(1, 5, QuietPayload(length, 0x10));
            ASSERT_TRUE(NoSyncByteInside(tooLarge));
            Receiver rx(memory.data(), kCapacity);
            rx.FeedInPieces(Concat({Frame(0, 5, fits), tooLarge, Frame(2, 2, kShort)}), piece);
            EXPECT_TRUE(
                std::all_of(memory.begin() + kCapacity, memory.end(), [](uint8_t b) { return b == kGuardByte; }));
            EXPECT_EQ(rx.delivered, (std::vector<Delivered>{{5, fits}, {2, kShort}}));
        }
    }
}

}  // namespace
}  // namespace tolvane

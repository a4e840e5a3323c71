#include "update/portable/md5_portable.h"

#include <array>
#include <bit>
#include <cstring>

namespace tolvane::portable {
namespace {

constexpr size_t kBlockSize = 64;
// The padded message ends with its 8-byte bit length, so padding runs up to 56 mod 64.
constexpr size_t kLengthSize = 8;
constexpr size_t kPaddedEnd = kBlockSize - kLengthSize;

// T[i] = floor(abs(sin(i + 1)) * 2^32), the RFC's table.
constexpr std::array<uint32_t, 64> kSine = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Left-rotation amounts: each round cycles through its own four.
constexpr std::array<std::array<int, 4>, 4> kShift = {{
    {7, 12, 17, 22},
    {5, 9, 14, 20},
    {4, 11, 16, 23},
    {6, 10, 15, 21},
}};

// Words are read and written a byte at a time, so neither alignment nor the host's byte
// order matters.
uint32_t LoadLittleEndian(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void StoreLittleEndian(uint32_t word, uint8_t* bytes) {
    for (size_t i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(word >> (8 * i));
}

struct State {
    uint32_t a = 0x67452301;
    uint32_t b = 0xefcdab89;
    uint32_t c = 0x98badcfe;
    uint32_t d = 0x10325476;
};

void ProcessBlock(State& state, const uint8_t* block) {
    std::array<uint32_t, 16> x{};
    for (size_t i = 0; i < x.size(); ++i) x[i] = LoadLittleEndian(block + 4 * i);

    uint32_t a = state.a;
    uint32_t b = state.b;
    uint32_t c = state.c;
    uint32_t d = state.d;
    for (size_t i = 0; i < 64; ++i) {
        const size_t round = i / 16;
        uint32_t f = 0;
        size_t k = 0;  // which word of the block this step mixes in
        switch (round) {
        case 0:
            f = (b & c) | (~b & d);  // F
            k = i;
            break;
        case 1:
            f = (b & d) | (c & ~d);  // G
            k = (1 + 5 * i) % 16;
            break;
        case 2:
            f = b ^ c ^ d;  // H
            k = (5 + 3 * i) % 16;
            break;
        default:
            f = c ^ (b | ~d);  // I
            k = (7 * i) % 16;
            break;
        }
        // The RFC's step "a = b + ((a + f + X[k] + T[i]) <<< s)", after which the next step
        // works on (d, a, b, c): turning the registers instead saves writing out all 64 steps.
        const uint32_t mixed = b + std::rotl(a + f + x[k] + kSine[i], kShift[round][i % 4]);
        a = d;
        d = c;
        c = b;
        b = mixed;
    }
    state.a += a;
    state.b += b;
    state.c += c;
    state.d += d;
}

}  // namespace

bool Md5(const uint8_t* data, size_t length, tolvane::Md5Digest& digest) {
    digest.fill(0);
    State state;
    const size_t whole = length - length % kBlockSize;
    for (size_t offset = 0; offset < whole; offset += kBlockSize) ProcessBlock(state, data + offset);

    // The last partial block, a 1 bit, zeros, then the length in bits (mod 2^64), little-endian.
    // When the partial block leaves no room for the 0x80 byte and the length, it takes two blocks.
    std::array<uint8_t, 2 * kBlockSize> tail{};
    const size_t rest = length - whole;
    if (rest > 0) std::memcpy(tail.data(), data + whole, rest);  // data may be null when length is 0
    tail[rest] = 0x80;
    const size_t tailSize = rest < kPaddedEnd ? kBlockSize : 2 * kBlockSize;
    const uint64_t bits = static_cast<uint64_t>(length) * 8;  // wraps, as the RFC wants
    for (size_t i = 0; i < kLengthSize; ++i) {
        tail[tailSize - kLengthSize + i] = static_cast<uint8_t>(bits >> (8 * i));
    }
    for (size_t offset = 0; offset < tailSize; offset += kBlockSize) ProcessBlock(state, tail.data() + offset);

    StoreLittleEndian(state.a, digest.data());
    StoreLittleEndian(state.b, digest.data() + 4);
    StoreLittleEndian(state.c, digest.data() + 8);
    StoreLittleEndian(state.d, digest.data() + 12);
    return true;
}

}  // namespace tolvane::portable

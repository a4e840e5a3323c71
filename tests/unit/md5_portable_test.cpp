#include "update/portable/md5_portable.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "update/device/image_format.h"
#include "unit_support.h"

#if !defined(_WIN32)
#include <openssl/evp.h>
#endif

namespace tolvane::portable {
namespace {

using unit::Bytes;

// Filled with a pattern first, so a digest byte the implementation forgets to write shows.
Md5Digest PortableDigest(const uint8_t* data, size_t length) {
    Md5Digest digest{};
    digest.fill(0xa5);
    EXPECT_TRUE(Md5(data, length, digest));
    return digest;
}

TEST(PortableMd5, Rfc1321TestSuite) {
    struct Case {
        std::string message;
        std::string md5;
    };
    const std::vector<Case> cases = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.message + "\"");
        // An exact-size copy, so a read past the end shows under AddressSanitizer.
        const Bytes message(c.message.begin(), c.message.end());
        EXPECT_EQ(tools::HexDigest(PortableDigest(message.data(), message.size())), c.md5);
    }
}

#if !defined(_WIN32)

Md5Digest OpenSslDigest(const uint8_t* data, size_t length) {
    Md5Digest digest{};
    unsigned int digestLength = 0;
    EXPECT_EQ(EVP_Digest(data, length, digest.data(), &digestLength, EVP_md5(), nullptr), 1);
    EXPECT_EQ(digestLength, digest.size());
    return digest;
}

Bytes RandomBytes(std::mt19937& random, size_t length) {
    Bytes bytes(length);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
    return bytes;
}

// Every padding case (tails of 0..63 bytes, one or two padding blocks) over many block counts.
TEST(PortableMd5, MatchesOpenSslAtEveryLengthUpTo4096) {
    std::mt19937 random(1321);
    for (size_t length = 0; length <= 4096; ++length) {
        // Exact size, so a read past the end shows under AddressSanitizer; empty has no buffer.
        const Bytes message = RandomBytes(random, length);
        ASSERT_EQ(tools::HexDigest(PortableDigest(message.data(), length)),
                  tools::HexDigest(OpenSslDigest(message.data(), length)))
            << "length " << length;
    }
}

// Words must be assembled from bytes, not loaded from a possibly misaligned address.
TEST(PortableMd5, MatchesOpenSslOnAnUnalignedBuffer) {
    std::mt19937 random(56);
    const Bytes buffer = RandomBytes(random, 1 + 1000);
    const uint8_t* unaligned = buffer.data() + 1;
    EXPECT_EQ(tools::HexDigest(PortableDigest(unaligned, 1000)), tools::HexDigest(OpenSslDigest(unaligned, 1000)));
}

#endif

}  // namespace
}  // namespace tolvane::portable

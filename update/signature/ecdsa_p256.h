// ECDSA on the NIST P-256 curve with SHA-256: the one algorithm of package signatures. The
// platform supplies it: OpenSSL's libcrypto on Linux, CNG on Windows, WebCrypto in the page.
// Keys and signatures travel in the forms all three take without conversion: a public key as
// its uncompressed point (0x04, X, Y), a signature as r and s of 32 bytes each, big-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace tolvane {

using P256PublicKey = std::array<uint8_t, 65>;
using P256PrivateScalar = std::array<uint8_t, 32>;
using P256Signature = std::array<uint8_t, 64>;

struct P256KeyPair {
    P256PrivateScalar privateScalar{};
    P256PublicKey publicKey{};
};

enum class EcdsaCheck {
    Valid,
    Invalid,  // the signature was not made by this key over these bytes
    BadKey,   // the public key is not a point on the curve
    Failed,   // the platform's cryptography failed
};

// Checks `signature` over `length` bytes at `message` (hashed with SHA-256 inside).
EcdsaCheck VerifyP256(const P256PublicKey& key, const uint8_t* message, size_t length, const P256Signature& signature);

// Making keys and signatures is for the maker's tool on Linux and Windows; the page only checks.
// A new key pair from the platform's random source; nothing if the platform failed.
std::optional<P256KeyPair> GenerateP256KeyPair();
// Signs `length` bytes at `message`; nothing if the key does not hold or the platform failed.
std::optional<P256Signature> SignP256(const P256KeyPair& key, const uint8_t* message, size_t length);

}  // namespace tolvane

// The detached signature NAME.bin.sig that sits beside a package NAME.bin. The package itself
// stays as it is, for the device and for older updaters. Layout (integers little-endian):
//
//   0   6  tag "TLVSIG"
//   6   1  format version, 1
//   7   1  algorithm, 1: ECDSA P-256 with SHA-256
//   8   8  key id: the first 8 bytes of the SHA-256 of the signer's public point
//   16 32  SHA-256 of the whole package file
//   48  8  the package file's size in bytes
//   56  8  when it was signed: seconds since 1970-01-01 UTC
//   64  1  V, the length of the firmware version text (0..64)
//   65  V  the firmware version text, printable ASCII
//   .   1  N, the number of device variants the package holds sections for (0..255)
//   .   N  the variants, one byte each (0xFF: a section for any device)
//   .  64  the signature: r and s, 32 bytes each, big-endian, over every byte before it
//
// The file is exactly that long; anything else is not a signature.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "update/sha256.h"
#include "update/signature/ecdsa_p256.h"
#include "update/signature/signing_keys.h"

namespace tolvane {

inline constexpr uint8_t SIGNATURE_TAG[6] = {'T', 'L', 'V', 'S', 'I', 'G'};
inline constexpr uint8_t SIGNATURE_FORMAT_VERSION = 1;
inline constexpr uint8_t SIGNATURE_ALGORITHM_P256_SHA256 = 1;
inline constexpr size_t SIGNATURE_VERSION_TEXT_LIMIT = 64;
inline constexpr size_t SIGNATURE_FILE_LIMIT = 65 + SIGNATURE_VERSION_TEXT_LIMIT + 1 + 255 + 64;

// What the signer states about the package, signed with it.
struct SignedAttributes {
    std::string version;            // the firmware version text
    std::vector<uint8_t> variants;  // the device variants it holds sections for
    uint64_t signedAt = 0;          // seconds since 1970-01-01 UTC
};

struct SignatureFile {
    KeyId keyId{};
    Sha256Digest packageDigest{};
    uint64_t packageSize = 0;
    SignedAttributes attributes;
    std::vector<uint8_t> signedPart;  // every byte before the signature
    P256Signature signature{};
};

// Nothing, with what is wrong in `error`, when the bytes are not a signature file.
std::optional<SignatureFile> ParseSignatureFile(const uint8_t* bytes, size_t length, std::string& error);

// The bytes a signer signs; nothing when an attribute does not fit the format (the version
// text too long or not printable).
std::optional<std::vector<uint8_t>> SignedPartFor(const KeyId& keyId, const Sha256Digest& packageDigest,
                                                  uint64_t packageSize, const SignedAttributes& attributes);

// A version text the format takes: 0 to 64 printable ASCII characters.
bool IsVersionText(const std::string& text);

}  // namespace tolvane

// MD5 (RFC 1321) digests of byte ranges. The platform backend supplies the implementation:
// OpenSSL's libcrypto on Linux, the system's cryptography API on Windows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tolvane {

using Md5Digest = std::array<uint8_t, 16>;

// False if the platform could not compute the digest; `digest` is then all zero.
bool Md5(const uint8_t* data, size_t length, Md5Digest& digest);

}  // namespace tolvane

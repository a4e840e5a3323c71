// MD5 (RFC 1321) in plain C++, for builds that have neither OpenSSL nor a system
// cryptography API (the WebAssembly build).
#pragma once

#include <cstddef>
#include <cstdint>

#include "update/md5.h"

namespace tolvane::portable {

// As tolvane::Md5: `digest` is zero-filled, then holds the digest. Never fails, so always true.
bool Md5(const uint8_t* data, size_t length, tolvane::Md5Digest& digest);

}  // namespace tolvane::portable

// The WebAssembly build has neither OpenSSL nor a system cryptography API, so MD5 comes from
// the portable implementation.
#include "update/md5.h"
#include "update/portable/md5_portable.h"

namespace tolvane {

bool Md5(const uint8_t* data, size_t length, Md5Digest& digest) { return portable::Md5(data, length, digest); }

}  // namespace tolvane

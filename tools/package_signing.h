// Signing a package with the maker's private key: the detached NAME.sig beside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "update/device/image_format.h"
#include "update/signature/signing_keys.h"

namespace tolvane::tools {

// The device variants a package holds sections for, as the worker reads its header: nothing
// for a file that is not a container (it is sent to any device as it is).
std::vector<uint8_t> PackageVariants(const Bytes& package);

// The signature file for `package`, stating `version` and the time `signedAt` (seconds since
// 1970, UTC). Nothing, with the reason in `error`, when the version text does not fit or the
// key does not sign (a private half that does not belong to the public one).
std::optional<Bytes> SignPackage(const Bytes& package, const PrivateKeyFile& key, const std::string& version,
                                 uint64_t signedAt, std::string& error);

// Creates `path` with `bytes`, readable by its owner only; never replaces a file that exists.
// False, with the system's reason, otherwise. For private keys.
bool WriteNewPrivateFile(const std::string& path, const std::string& bytes, std::string& reason);

// Creates `path` with `bytes`, readable by anyone; never replaces a file that exists, nor
// writes through a link planted there. For public keys.
bool WriteNewPublicFile(const std::string& path, const std::string& bytes, std::string& reason);

// Puts `bytes` at `path`, replacing what is there: written to a new file beside it, then
// renamed into place, so a link at `path` is replaced, never written through, and a reader
// sees the old file or the new one whole. For signatures.
bool ReplaceWithNewFile(const std::string& path, const std::string& bytes, std::string& reason);

}  // namespace tolvane::tools

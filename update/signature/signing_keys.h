// Key files: what a maker's release ships (public keys, in the keys folder installed with the
// programs) and what the maker keeps (the private key that signs). Both are short text files a
// person can read and compare:
//
//   tolvane-public-key 1                tolvane-private-key 1
//   name: Quarnel release 2027          name: Quarnel release 2027
//   p256: 04 + 128 hex digits           p256: 04 + 128 hex digits
//   revoked: 2027-05-02 key exposed     p256-private: 64 hex digits
//
// "revoked:" is optional and marks a key that no longer signs anything acceptable; its note
// (a date, a reason) is at most 200 characters, so a file written back stays a key file. Lines
// starting with '#' and blank lines are comments. Every field appears once; anything else is
// refused, naming the line.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "update/signature/ecdsa_p256.h"

namespace tolvane {

inline constexpr size_t KEY_FILE_LIMIT = 4096;  // larger is not a key file
inline constexpr size_t KEY_NAME_LIMIT = 64;    // characters of a key's name
inline constexpr size_t KEY_NOTE_LIMIT = 200;   // characters of a revocation's note

using KeyId = std::array<uint8_t, 8>;

// A key's id: the first 8 bytes of the SHA-256 of its public point.
KeyId KeyIdOf(const P256PublicKey& key);
// As 16 lowercase hex digits.
std::string KeyIdText(const KeyId& id);

struct PublicKeyFile {
    std::string name;
    P256PublicKey key{};
    std::optional<std::string> revoked;  // the text after "revoked:" (may be empty)
};

struct PrivateKeyFile {
    std::string name;
    P256KeyPair pair;
};

// Nothing, with the reason in `error`, when `text` is not such a file.
std::optional<PublicKeyFile> ParsePublicKeyFile(std::string_view text, std::string& error);
std::optional<PrivateKeyFile> ParsePrivateKeyFile(std::string_view text, std::string& error);

std::string FormatPublicKeyFile(const PublicKeyFile& file);
std::string FormatPrivateKeyFile(const PrivateKeyFile& file);

// A name fit for a key: 1 to 64 printable ASCII characters, no leading or trailing space.
bool IsKeyName(std::string_view name);

}  // namespace tolvane

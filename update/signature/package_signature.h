// The one rule for a package's signature, shared by the worker (before the device is asked to
// begin), the flasher (before any port is opened) and the page:
//   - no NAME.sig beside the package: accepted as unsigned, unless signatures are required;
//   - a NAME.sig that cannot be read or is not a signature file: refused;
//   - signed by a key that is not trusted, or by a revoked one: refused;
//   - a signature that the key did not make over the file's signed part: refused;
//   - a signature for other bytes than the package's (its SHA-256 or size differ): refused;
//   - otherwise signed, by whom, for which version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "update/signature/signature_file.h"
#include "update/signature/signing_keys.h"

namespace tolvane {

struct TrustedKey {
    std::string name;
    P256PublicKey key{};
    KeyId id{};
    std::optional<std::string> revoked;
    std::string source;  // the file it came from
};

struct SignaturePolicy {
    std::vector<TrustedKey> keys;
    bool requireSignature = false;
    std::string requiredBy;  // who requires it, in words ("--require-signature", the policy's place)

    // The first key of that id; revoked wins over any other copy of the same key.
    const TrustedKey* Find(const KeyId& id) const;
    // Every key of that id. An id is a short digest of the point, so two keys may share one:
    // a key is the same key only by its whole public point.
    std::vector<const TrustedKey*> WithId(const KeyId& id) const;
    // Adds a key; a second copy of a key (the same whole point) only adds its revocation.
    void Add(TrustedKey key);
};

// What sits beside the package: nothing, a file that cannot be read, or its bytes.
struct SignatureInput {
    enum Kind { Absent, Unreadable, Read } kind = Absent;
    std::string path;   // NAME.sig, as named to the person
    std::string error;  // why it cannot be read
    std::vector<uint8_t> bytes;
};

enum class SignatureState { Unsigned, Signed, Refused };

enum class SignatureRefusal {
    None,
    Unreadable,  // NAME.sig exists and cannot be read
    Garbled,     // NAME.sig is not a signature file this program reads
    UnknownKey,  // signed by a key not among the trusted ones
    RevokedKey,
    NotByKey,    // the signature was not made by the key it names (a forged or damaged .sig)
    OtherBytes,  // a good signature over other bytes than this package's
    Required,    // no signature, and one is required
};

struct SignatureVerdict {
    SignatureState state = SignatureState::Unsigned;
    SignatureRefusal refusal = SignatureRefusal::None;
    std::string cause;  // a refusal's reason in words, naming the files
    // From the signature file, once it was read: who and what it states.
    std::string signer{};  // the trusted key's name
    std::string keyId{};   // 16 hex digits
    SignedAttributes attributes{};

    bool Refused() const { return state == SignatureState::Refused; }
};

SignatureVerdict JudgeSignature(const uint8_t* package, size_t packageSize, const std::string& packageName,
                                const SignatureInput& signature, const SignaturePolicy& policy);

// One line about an accepted package's signature: "signed by NAME (key ID), version V,
// 2027-01-05" or "not signed"; a refusal gives its cause.
std::string DescribeSignature(const SignatureVerdict& verdict);

// The date of a signing time, as YYYY-MM-DD (UTC).
std::string SigningDate(uint64_t secondsSince1970);

}  // namespace tolvane

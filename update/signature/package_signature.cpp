#include "update/signature/package_signature.h"

#include <algorithm>
#include <cstdio>

#include "update/sha256.h"

namespace tolvane {

namespace {

SignatureVerdict Refuse(SignatureRefusal refusal, std::string cause) {
    SignatureVerdict verdict;
    verdict.state = SignatureState::Refused;
    verdict.refusal = refusal;
    verdict.cause = std::move(cause);
    return verdict;
}

// Days since 1970-01-01 to a civil date (Howard Hinnant's algorithm), so no time-zone or
// locale of the machine enters the text.
void CivilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned mp = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace

const TrustedKey* SignaturePolicy::Find(const KeyId& id) const {
    const auto found = std::find_if(keys.begin(), keys.end(), [&](const TrustedKey& key) { return key.id == id; });
    return found == keys.end() ? nullptr : &*found;
}

std::vector<const TrustedKey*> SignaturePolicy::WithId(const KeyId& id) const {
    std::vector<const TrustedKey*> found;
    for (const TrustedKey& key : keys) {
        if (key.id == id) found.push_back(&key);
    }
    return found;
}

void SignaturePolicy::Add(TrustedKey key) {
    key.id = KeyIdOf(key.key);
    for (TrustedKey& known : keys) {
        if (known.key != key.key) continue;
        if (key.revoked && !known.revoked) {
            known.revoked = key.revoked;
            known.source = key.source;
        }
        return;
    }
    keys.push_back(std::move(key));
}

SignatureVerdict JudgeSignature(const uint8_t* package, size_t packageSize, const std::string& packageName,
                                const SignatureInput& signature, const SignaturePolicy& policy) {
    if (signature.kind == SignatureInput::Absent) {
        if (policy.requireSignature) {
            return Refuse(SignatureRefusal::Required, packageName + " is not signed (there is no " + signature.path +
                                                          "), and " + policy.requiredBy + " requires a signature");
        }
        return SignatureVerdict{};
    }
    if (signature.kind == SignatureInput::Unreadable) {
        return Refuse(SignatureRefusal::Unreadable,
                      "cannot read the signature " + signature.path + ": " + signature.error);
    }
    std::string error;
    const auto file = ParseSignatureFile(signature.bytes.data(), signature.bytes.size(), error);
    if (!file) {
        return Refuse(SignatureRefusal::Garbled,
                      signature.path + " is not a signature this program can read: " + error);
    }
    const std::string id = KeyIdText(file->keyId);
    const std::vector<const TrustedKey*> candidates = policy.WithId(file->keyId);
    if (candidates.empty()) {
        return Refuse(SignatureRefusal::UnknownKey,
                      signature.path + " is signed by key " + id + ", which is not among the trusted keys");
    }
    // The key that made the signature, among those sharing its id; else the first, to say why.
    const TrustedKey* key = candidates.front();
    EcdsaCheck check = EcdsaCheck::Invalid;
    for (const TrustedKey* candidate : candidates) {
        check = VerifyP256(candidate->key, file->signedPart.data(), file->signedPart.size(), file->signature);
        if (check == EcdsaCheck::Valid) {
            key = candidate;
            break;
        }
    }
    if (check != EcdsaCheck::Valid) {
        check = VerifyP256(key->key, file->signedPart.data(), file->signedPart.size(), file->signature);
    }
    SignatureVerdict verdict;
    verdict.signer = key->name;
    verdict.keyId = id;
    verdict.attributes = file->attributes;
    const std::string signer = "\"" + key->name + "\" (key " + id + ")";
    if (key->revoked) {
        verdict.state = SignatureState::Refused;
        verdict.refusal = SignatureRefusal::RevokedKey;
        verdict.cause = signature.path + " is signed by " + signer + ", a key that has been revoked" +
                        (key->revoked->empty() ? std::string() : " (" + *key->revoked + ")");
        return verdict;
    }
    if (check != EcdsaCheck::Valid) {
        verdict.state = SignatureState::Refused;
        verdict.refusal = SignatureRefusal::NotByKey;
        if (check == EcdsaCheck::Failed) {
            verdict.cause =
                "the signature " + signature.path + " could not be checked: the system's cryptography failed";
        } else if (check == EcdsaCheck::BadKey) {
            verdict.cause = "the trusted key " + signer + (key->source.empty() ? "" : " in " + key->source) +
                            " is not a P-256 public key, so nothing it is said to sign can be checked";
        } else {
            verdict.cause = "the signature in " + signature.path + " was not made by " + signer +
                            ", as it claims: it was damaged or forged";
        }
        return verdict;
    }
    Sha256Digest digest{};
    if (!Sha256Of(package, packageSize, digest)) {
        verdict.state = SignatureState::Refused;
        verdict.refusal = SignatureRefusal::NotByKey;
        verdict.cause = "the package " + packageName + " could not be checked: the system's cryptography failed";
        return verdict;
    }
    if (digest != file->packageDigest || packageSize != file->packageSize) {
        verdict.state = SignatureState::Refused;
        verdict.refusal = SignatureRefusal::OtherBytes;
        verdict.cause = packageName + " is not the file " + signer + " signed: it was changed after signing, or " +
                        signature.path + " belongs to another package";
        return verdict;
    }
    verdict.state = SignatureState::Signed;
    return verdict;
}

std::string SigningDate(uint64_t secondsSince1970) {
    int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    CivilFromDays(static_cast<int64_t>(secondsSince1970 / 86400), year, month, day);
    char text[32];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02u", static_cast<long long>(year), month, day);
    return text;
}

std::string DescribeSignature(const SignatureVerdict& verdict) {
    switch (verdict.state) {
    case SignatureState::Unsigned: return "not signed";
    case SignatureState::Refused: return verdict.cause;
    case SignatureState::Signed: break;
    }
    std::string text = "signed by \"" + verdict.signer + "\" (key " + verdict.keyId + ")";
    if (!verdict.attributes.version.empty()) text += ", version " + verdict.attributes.version;
    text += ", " + SigningDate(verdict.attributes.signedAt);
    return text;
}

}  // namespace tolvane

#include "update/signature/signature_file.h"

#include <algorithm>
#include <cstring>

namespace tolvane {

namespace {

constexpr size_t kFixedPart = 65;  // up to and with the version text's length
constexpr size_t kSignatureSize = 64;

uint64_t ReadLe64(const uint8_t* p) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | p[i];
    return value;
}

void AppendLe64(std::vector<uint8_t>& out, uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

bool IsVersionText(const std::string& text) {
    return text.size() <= SIGNATURE_VERSION_TEXT_LIMIT &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

std::optional<SignatureFile> ParseSignatureFile(const uint8_t* bytes, size_t length, std::string& error) {
    if (length < sizeof SIGNATURE_TAG || std::memcmp(bytes, SIGNATURE_TAG, sizeof SIGNATURE_TAG) != 0) {
        error = "it does not start with the tag \"TLVSIG\"";
        return std::nullopt;
    }
    if (length < kFixedPart) {
        error = "it ends after " + std::to_string(length) + " bytes, within its header";
        return std::nullopt;
    }
    if (bytes[6] != SIGNATURE_FORMAT_VERSION) {
        error = "its format version is " + std::to_string(bytes[6]) + ", and this program reads version 1";
        return std::nullopt;
    }
    if (bytes[7] != SIGNATURE_ALGORITHM_P256_SHA256) {
        error =
            "its algorithm is " + std::to_string(bytes[7]) + ", and this program knows 1 (ECDSA P-256 with SHA-256)";
        return std::nullopt;
    }
    const size_t versionLength = bytes[64];
    if (versionLength > SIGNATURE_VERSION_TEXT_LIMIT) {
        error = "its version text is " + std::to_string(versionLength) + " bytes long, more than 64";
        return std::nullopt;
    }
    if (length < kFixedPart + versionLength + 1) {
        error = "it ends within its version text";
        return std::nullopt;
    }
    const size_t variantCount = bytes[kFixedPart + versionLength];
    const size_t signedLength = kFixedPart + versionLength + 1 + variantCount;
    if (length != signedLength + kSignatureSize) {
        error = "it is " + std::to_string(length) + " bytes long where its contents make " +
                std::to_string(signedLength + kSignatureSize);
        return std::nullopt;
    }
    SignatureFile file;
    std::memcpy(file.keyId.data(), bytes + 8, file.keyId.size());
    std::memcpy(file.packageDigest.data(), bytes + 16, file.packageDigest.size());
    file.packageSize = ReadLe64(bytes + 48);
    file.attributes.signedAt = ReadLe64(bytes + 56);
    file.attributes.version.assign(reinterpret_cast<const char*>(bytes + kFixedPart), versionLength);
    if (!IsVersionText(file.attributes.version)) {
        error = "its version text holds a character that is not printable text";
        return std::nullopt;
    }
    const uint8_t* variants = bytes + kFixedPart + versionLength + 1;
    file.attributes.variants.assign(variants, variants + variantCount);
    file.signedPart.assign(bytes, bytes + signedLength);
    std::memcpy(file.signature.data(), bytes + signedLength, kSignatureSize);
    return file;
}

std::optional<std::vector<uint8_t>> SignedPartFor(const KeyId& keyId, const Sha256Digest& packageDigest,
                                                  uint64_t packageSize, const SignedAttributes& attributes) {
    if (!IsVersionText(attributes.version) || attributes.variants.size() > 255) return std::nullopt;
    std::vector<uint8_t> out(SIGNATURE_TAG, SIGNATURE_TAG + sizeof SIGNATURE_TAG);
    out.push_back(SIGNATURE_FORMAT_VERSION);
    out.push_back(SIGNATURE_ALGORITHM_P256_SHA256);
    out.insert(out.end(), keyId.begin(), keyId.end());
    out.insert(out.end(), packageDigest.begin(), packageDigest.end());
    AppendLe64(out, packageSize);
    AppendLe64(out, attributes.signedAt);
    out.push_back(static_cast<uint8_t>(attributes.version.size()));
    out.insert(out.end(), attributes.version.begin(), attributes.version.end());
    out.push_back(static_cast<uint8_t>(attributes.variants.size()));
    out.insert(out.end(), attributes.variants.begin(), attributes.variants.end());
    return out;
}

}  // namespace tolvane

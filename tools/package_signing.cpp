#include "tools/package_signing.h"

#include "update/package.h"
#include "update/sha256.h"
#include "update/signature/signature_file.h"

namespace tolvane::tools {

std::vector<uint8_t> PackageVariants(const Bytes& package) {
    const ContainerHeader header = ReadContainerHeader(package.data(), package.size(), package.size());
    if (header.check != ContainerHeaderCheck::Valid) return {};
    std::vector<uint8_t> variants;
    const uint8_t* table = package.data() + PACKAGE_HEADER_SIZE;
    for (size_t i = 0; i < header.sectionCount; ++i) {
        if (PACKAGE_HEADER_SIZE + (i + 1) * SECTION_ENTRY_SIZE > package.size()) break;
        variants.push_back(ReadSectionEntry(table, i).variant);
    }
    return variants;
}

std::optional<Bytes> SignPackage(const Bytes& package, const PrivateKeyFile& key, const std::string& version,
                                 uint64_t signedAt, std::string& error) {
    if (!IsVersionText(version)) {
        error = "the version text must be at most " + std::to_string(SIGNATURE_VERSION_TEXT_LIMIT) +
                " printable ASCII characters";
        return std::nullopt;
    }
    Sha256Digest digest{};
    if (!Sha256Of(package.data(), package.size(), digest)) {
        error = "the system's cryptography failed to hash the package";
        return std::nullopt;
    }
    const SignedAttributes attributes{version, PackageVariants(package), signedAt};
    auto signedPart = SignedPartFor(KeyIdOf(key.pair.publicKey), digest, package.size(), attributes);
    if (!signedPart) {
        error = "the package's attributes do not fit a signature";
        return std::nullopt;
    }
    const auto signature = SignP256(key.pair, signedPart->data(), signedPart->size());
    if (!signature) {
        error = "the key does not sign: its private half does not belong to its public point";
        return std::nullopt;
    }
    signedPart->insert(signedPart->end(), signature->begin(), signature->end());
    return Bytes(signedPart->begin(), signedPart->end());
}

}  // namespace tolvane::tools

#include "update/firmware_package.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "update/image_regions.h"
#include "update/frame_layout.h"
#include "update/package_file.h"
#include "update/sha256.h"

namespace tolvane {

namespace {

std::string Hex(const uint8_t* bytes, size_t length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return text;
}

// Where each piece of a device's image lies in the package, as SelectSections would cut it.
struct Piece {
    uint64_t offset = 0;
    uint64_t length = 0;
};

// The pieces of the image a device of `variant` is sent: the chosen sections of a container
// whose table and sections lie within the file, the whole file otherwise. Nothing for a
// container that runs past the file's end (its image is empty).
std::optional<std::vector<Piece>> ImagePieces(uint64_t size, bool container, const std::vector<SectionEntry>& sections,
                                              uint8_t variant) {
    if (variant == VARIANT_ANY || !container) return std::vector<Piece>{{0, size}};
    uint64_t position = PACKAGE_HEADER_SIZE + uint64_t{sections.size()} * SECTION_ENTRY_SIZE;
    uint64_t end = position;
    for (const SectionEntry& entry : sections) end += entry.length;
    if (position > size || end > size) return std::nullopt;
    std::vector<Piece> pieces;
    for (const SectionEntry& entry : sections) {
        if (entry.variant == VARIANT_ANY || entry.variant == variant) pieces.push_back({position, entry.length});
        position += entry.length;
    }
    return pieces;
}

// Reads `length` bytes at `at` of the image the pieces make, into `out`; false past its end.
bool Gather(std::span<const uint8_t> file, const std::vector<Piece>& pieces, uint64_t at, uint8_t* out, size_t length) {
    for (const Piece& piece : pieces) {
        if (length == 0) break;
        if (at >= piece.length) {
            at -= piece.length;
            continue;
        }
        const size_t take = static_cast<size_t>(std::min<uint64_t>(piece.length - at, length));
        std::memcpy(out, file.data() + piece.offset + at, take);
        out += take;
        length -= take;
        at = 0;
    }
    return length == 0;
}

}  // namespace

std::string PackageTooLarge(uint64_t size) {
    return "it is " + std::to_string(size) + " bytes, more than a package may hold (4 GiB less one byte)";
}

std::string VariantName(uint8_t variant) {
    if (variant == VARIANT_ANY) return "any";
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", variant);
    return text;
}

std::optional<FirmwarePackage> FirmwarePackage::FromBytes(std::string sourceName, std::vector<uint8_t> bytes,
                                                          UpdateResult& code, std::string& error) {
    if (bytes.size() > PACKAGE_SIZE_LIMIT) {
        code = UPDATE_ERR_MEMORY;
        error = PackageTooLarge(bytes.size());
        return std::nullopt;
    }
    Sha256Digest digest{};
    if (!Sha256Of(bytes.data(), bytes.size(), digest)) {
        code = UPDATE_ERR_FILE_SYSTEM;
        error = "the system could not compute its SHA-256";
        return std::nullopt;
    }
    FirmwarePackage package;
    package.m_sourceName = std::move(sourceName);
    package.m_sha256 = Hex(digest.data(), digest.size());
    const ContainerHeader header = ReadContainerHeader(bytes.data(), bytes.size(), bytes.size());
    if (header.check == ContainerHeaderCheck::Valid) {
        package.m_container = true;
        const size_t tableEnd = PACKAGE_HEADER_SIZE + size_t{header.sectionCount} * SECTION_ENTRY_SIZE;
        // A table that runs past the file's end gives no sections; such a package sends nothing.
        if (tableEnd <= bytes.size()) {
            for (size_t i = 0; i < header.sectionCount; ++i) {
                package.m_sections.push_back(ReadSectionEntry(bytes.data() + PACKAGE_HEADER_SIZE, i));
            }
        }
    }
    package.m_bytes = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    code = UPDATE_SUCCESS;
    return package;
}

FirmwarePackage FirmwarePackage::Judged(SignatureInput signatureFile, const SignaturePolicy& policy) const {
    FirmwarePackage judged = *this;
    judged.m_signature = JudgeSignature(Data(), m_bytes->size(), m_sourceName, signatureFile, policy);
    judged.m_signatureFile = std::move(signatureFile);
    return judged;
}

std::vector<uint8_t> FirmwarePackage::Variants() const {
    std::vector<uint8_t> variants;
    for (const SectionEntry& entry : m_sections) {
        if (std::find(variants.begin(), variants.end(), entry.variant) == variants.end())
            variants.push_back(entry.variant);
    }
    return variants;
}

std::optional<size_t> FirmwarePackage::RegionsFor(uint8_t variant) const {
    const auto pieces = ImagePieces(m_bytes->size(), m_container, m_sections, variant);
    if (!pieces) return std::nullopt;
    uint64_t size = 0;
    for (const Piece& piece : *pieces) size += piece.length;
    size_t regions = 0;
    uint64_t offset = 0;
    std::array<uint8_t, REGION_HEADER_READ> header{};
    while (offset < size) {
        if (size - offset < REGION_HEADER_SIZE) return std::nullopt;
        if (!Gather(Bytes(), *pieces, offset, header.data(), header.size())) return std::nullopt;
        const auto length = RegionDataLength(header.data());
        if (!length || *length > size - offset - REGION_HEADER_SIZE) return std::nullopt;
        offset += REGION_HEADER_SIZE + uint64_t{*length};
        ++regions;
    }
    if (regions == 0) return std::nullopt;
    return regions;
}

}  // namespace tolvane

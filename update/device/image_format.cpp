#include "update/device/image_format.h"

#include <cstring>
#include <stdexcept>

#include "update/package.h"

namespace tolvane::tools {

namespace {
void PutLE32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}
uint32_t GetLE32(const uint8_t* in) {
    return uint32_t{in[0]} | (uint32_t{in[1]} << 8) | (uint32_t{in[2]} << 16) | (uint32_t{in[3]} << 24);
}
}  // namespace

std::string HexDigest(const Md5Digest& digest) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : digest) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

Md5Digest DigestOf(const Bytes& bytes) {
    Md5Digest digest{};
    if (!Md5(bytes.data(), bytes.size(), digest)) throw std::runtime_error("MD5 is not available");
    return digest;
}

std::array<uint8_t, 256> EncodeRegionHeader(const RegionHeader& header) {
    std::array<uint8_t, 256> out{};
    std::memcpy(out.data(), REGION_MAGIC, 4);
    out[4] = REGION_FORMAT_VERSION;
    PutLE32(out.data() + 8, header.address);
    PutLE32(out.data() + 12, header.length);
    std::memcpy(out.data() + 16, header.digest.data(), 16);
    std::memcpy(out.data() + 32, header.label.data(), std::min<size_t>(header.label.size(), 32));
    return out;
}

std::optional<RegionHeader> DecodeRegionHeader(const uint8_t* bytes) {
    if (std::memcmp(bytes, REGION_MAGIC, 4) != 0 || bytes[4] != REGION_FORMAT_VERSION) return std::nullopt;
    RegionHeader header;
    header.address = GetLE32(bytes + 8);
    header.length = GetLE32(bytes + 12);
    std::memcpy(header.digest.data(), bytes + 16, 16);
    const char* label = reinterpret_cast<const char*>(bytes + 32);
    header.label.assign(label, strnlen(label, 32));
    return header;
}

Bytes BuildImage(const std::vector<Region>& regions) {
    Bytes image;
    for (const Region& region : regions) {
        RegionHeader header;
        header.address = region.address;
        header.length = static_cast<uint32_t>(region.data.size());
        header.digest = DigestOf(region.data);
        header.label = region.label;
        const auto encoded = EncodeRegionHeader(header);
        image.insert(image.end(), encoded.begin(), encoded.end());
        image.insert(image.end(), region.data.begin(), region.data.end());
    }
    return image;
}

Bytes BuildContainer(const std::vector<Section>& sections) {
    if (sections.empty() || sections.size() > 255) throw std::invalid_argument("a container holds 1 to 255 sections");
    size_t total = PACKAGE_HEADER_SIZE + SECTION_ENTRY_SIZE * sections.size();
    for (const Section& section : sections) total += section.data.size();
    if (total > UINT32_MAX) throw std::invalid_argument("container larger than 4 GiB");
    Bytes out(PACKAGE_HEADER_SIZE, 0);
    std::memcpy(out.data(), PACKAGE_TAG, sizeof PACKAGE_TAG);
    PutLE32(out.data() + 8, static_cast<uint32_t>(total));
    out[12] = static_cast<uint8_t>(sections.size());
    uint32_t sum = 0;
    for (size_t i = 0; i < 14; ++i) sum += out[i];
    out[14] = static_cast<uint8_t>(sum);
    out[15] = static_cast<uint8_t>(sum >> 8);
    for (const Section& section : sections) {
        uint8_t entry[SECTION_ENTRY_SIZE] = {};
        PutLE32(entry, static_cast<uint32_t>(section.data.size()));
        entry[4] = section.variant;
        out.insert(out.end(), entry, entry + SECTION_ENTRY_SIZE);
    }
    for (const Section& section : sections) out.insert(out.end(), section.data.begin(), section.data.end());
    return out;
}

Bytes PatternBytes(size_t length, uint32_t seed) {
    Bytes out(length);
    uint32_t state = (seed * 2654435761u + 0x9E3779B9u) | 1u;
    for (size_t i = 0; i < length; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        out[i] = static_cast<uint8_t>(state >> 11);
    }
    return out;
}

}  // namespace tolvane::tools

#include "update/image_regions.h"

#include <cstring>
#include <memory>

#include "update/frame_layout.h"
#include "update/package.h"

namespace tolvane {

std::optional<uint32_t> RegionDataLength(const uint8_t* header) {
    if (std::memcmp(header, REGION_MAGIC, sizeof REGION_MAGIC) != 0 || header[4] != REGION_FORMAT_VERSION) {
        return std::nullopt;
    }
    const uint8_t* in = header + REGION_HEADER_LENGTH_OFFSET;
    return uint32_t{in[0]} | (uint32_t{in[1]} << 8) | (uint32_t{in[2]} << 16) | (uint32_t{in[3]} << 24);
}

std::optional<size_t> CountRegions(const uint8_t* image, size_t size) {
    size_t regions = 0;
    for (size_t offset = 0; offset < size; ++regions) {
        if (size - offset < REGION_HEADER_SIZE) return std::nullopt;
        const auto length = RegionDataLength(image + offset);
        if (!length || *length > size - offset - REGION_HEADER_SIZE) return std::nullopt;
        offset += REGION_HEADER_SIZE + *length;
    }
    if (regions == 0) return std::nullopt;
    return regions;
}

std::optional<size_t> RegionsSentTo(const uint8_t* file, size_t size, uint8_t variant) {
    if (size > UINT32_MAX) return std::nullopt;
    // Section selection works in place: on a copy, so the caller's bytes stay as they are.
    const auto image = std::make_unique<uint8_t[]>(size > 0 ? size : 1);
    if (size > 0) std::memcpy(image.get(), file, size);
    auto imageSize = static_cast<uint32_t>(size);
    SelectSections(image.get(), imageSize, variant);
    return CountRegions(image.get(), imageSize);
}

}  // namespace tolvane

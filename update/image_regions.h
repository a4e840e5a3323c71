// What the updater knows of the image format its device reads: a region header's magic,
// version and data length, enough to count the regions a package sends. The device defines
// the header (update/device/image_format.h builds and reads it whole); the worker itself passes it
// through and learns each region from the device's reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tolvane {

inline constexpr uint8_t REGION_MAGIC[4] = {'Q', 'R', 'G', 'N'};
inline constexpr uint8_t REGION_FORMAT_VERSION = 1;
inline constexpr size_t REGION_HEADER_LENGTH_OFFSET = 12;  // little-endian data length
// The bytes of a header the updater reads: the magic, the version and the length.
inline constexpr size_t REGION_HEADER_READ = REGION_HEADER_LENGTH_OFFSET + 4;

// The data length a 256-byte region header gives; nothing when its magic or version is wrong.
std::optional<uint32_t> RegionDataLength(const uint8_t* header);

// How many regions an image holds when it reads as the image format: every header parses and
// the regions fill the image exactly. Nothing otherwise, or for an empty image.
std::optional<size_t> CountRegions(const uint8_t* image, size_t size);

// How many regions the updater sends a device of `variant` from this package: those of the
// container's sections for the variant, or of the whole file.
std::optional<size_t> RegionsSentTo(const uint8_t* file, size_t size, uint8_t variant);

}  // namespace tolvane

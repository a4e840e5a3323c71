// The region header of the image format, as far as the updater reads it: enough to tell whether
// a package reads as whole regions, and how many, before anything is sent. The device reads
// the rest (little-endian):
//   0   4  magic "QRGN"           4   1  format version, 1
//   8   4  flash address          12  4  length of the region's data
//   16  16 MD5 of the data        32  32 label, ASCII, zero-padded
#pragma once

#include <cstdint>
#include <optional>

namespace tolvane {

inline constexpr uint8_t REGION_MAGIC[4] = {'Q', 'R', 'G', 'N'};
inline constexpr uint8_t REGION_FORMAT_VERSION = 1;
inline constexpr uint32_t REGION_OFFSET_LENGTH = 12;
// The bytes of a header the updater reads: the magic, the version and the length.
inline constexpr uint32_t REGION_HEADER_READ = REGION_OFFSET_LENGTH + 4;

// The data length a region header gives, or nothing when its magic or version is wrong.
// `header` holds at least REGION_HEADER_READ bytes.
std::optional<uint32_t> RegionDataLength(const uint8_t* header);

}  // namespace tolvane

// The image and container formats as the maker's device and its build tools define them.
//
// An image is a sequence of regions, each a 256-byte region header followed by the region's
// data. The updater passes the header through; the device reads it (all numbers little-endian):
//   0   4  magic "QRGN"
//   4   1  format version, 1
//   5   3  reserved, 0
//   8   4  flash address of the region's first byte
//   12  4  length of the region's data in bytes
//   16  16 MD5 of the region's data
//   32  32 label, ASCII, zero-padded (informational)
//   64  192 reserved, 0
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "update/image_regions.h"
#include "update/md5.h"

namespace tolvane::tools {

using Bytes = std::vector<uint8_t>;

using tolvane::REGION_FORMAT_VERSION;
using tolvane::REGION_MAGIC;

struct RegionHeader {
    uint32_t address = 0;
    uint32_t length = 0;
    Md5Digest digest{};
    std::string label;
};

std::array<uint8_t, 256> EncodeRegionHeader(const RegionHeader& header);
// Nothing if the magic or version is wrong.
std::optional<RegionHeader> DecodeRegionHeader(const uint8_t* bytes);

struct Region {
    uint32_t address = 0;
    Bytes data;
    std::string label;
};

// Header and data of each region, one after another.
Bytes BuildImage(const std::vector<Region>& regions);

struct Section {
    uint8_t variant = 0xFF;
    Bytes data;
};

// A "QNUPG" container holding the sections in order, with a valid header and table.
Bytes BuildContainer(const std::vector<Section>& sections);

// Deterministic pseudo-random bytes, for test images.
Bytes PatternBytes(size_t length, uint32_t seed);

Md5Digest DigestOf(const Bytes& bytes);
// The digest as 32 lower-case hex digits.
std::string HexDigest(const Md5Digest& digest);

}  // namespace tolvane::tools

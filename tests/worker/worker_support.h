// Images, expected flash contents and reply payloads shared by the worker tests.
#pragma once

#include <cstdint>
#include <vector>

#include "update/device/image_format.h"
#include "update/device/device_model.h"
#include "update/frame_layout.h"

namespace tolvane::testing {

// Enough flash for every image here; a small one keeps each simulated device cheap to make.
constexpr uint32_t kFlashSize = 1u << 20;

inline tools::Bytes RegionData(size_t size, uint32_t seed) { return tools::PatternBytes(size, seed); }

// An image of regions with the given data sizes, at consecutive 4 KiB-aligned addresses.
inline tools::Bytes MakeImage(const std::vector<size_t>& sizes, uint32_t seed = 1) {
    std::vector<tools::Region> regions;
    uint32_t address = sim::FLASH_BASE;
    for (size_t i = 0; i < sizes.size(); ++i) {
        regions.push_back(tools::Region{address, RegionData(sizes[i], seed + static_cast<uint32_t>(i)), "r"});
        address += static_cast<uint32_t>((sizes[i] + 4095) / 4096 * 4096);
    }
    return tools::BuildImage(regions);
}

// The data the device must hold after the image has been written: every region's data in order.
inline tools::Bytes ExpectedFlash(const std::vector<size_t>& sizes, uint32_t seed = 1) {
    tools::Bytes out;
    for (size_t i = 0; i < sizes.size(); ++i) {
        const tools::Bytes data = RegionData(sizes[i], seed + static_cast<uint32_t>(i));
        out.insert(out.end(), data.begin(), data.end());
    }
    return out;
}

inline std::vector<uint8_t> StatusPayload(uint8_t status, uint8_t kind = 0) {
    std::vector<uint8_t> payload(STATUS_REPLY_LENGTH, 0);
    payload[0] = status;
    payload[1] = kind;
    return payload;
}

inline std::vector<uint8_t> IdentityPayload(uint8_t status, uint8_t variant, size_t length = IDENTITY_REPLY_LENGTH) {
    std::vector<uint8_t> payload(length, 0);
    payload[0] = status;
    if (length > IDENTITY_VARIANT_OFFSET) payload[IDENTITY_VARIANT_OFFSET] = variant;
    return payload;
}

}  // namespace tolvane::testing

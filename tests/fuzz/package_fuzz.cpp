// SelectSections on any file and any device variant.
//
// Input: one byte, the device's variant, then the file's bytes. The file is handed over in a
// buffer of exactly its size, so any read or write past it is caught. What comes out is
// compared with a selection written straight from the container's rules: a file that fails a
// header test stays whole, a container keeps the sections for the variant (and those for every
// variant) in table order, and a container whose table or sections run past the end of the file
// leaves nothing. The package value's region count for the variant is compared with a walk
// over that same selection.
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "tests/fuzz/fuzz_input.h"
#include "update/device/image_format.h"
#include "update/firmware_package.h"
#include "update/package.h"

namespace {

using namespace tolvane;
using fuzz::Check;

uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t{b[at]} | (uint32_t{b[at + 1]} << 8) | (uint32_t{b[at + 2]} << 16) | (uint32_t{b[at + 3]} << 24);
}

std::vector<uint8_t> ExpectedSelection(const std::vector<uint8_t>& file, uint8_t variant) {
    static const uint8_t tag[6] = {'Q', 'N', 'U', 'P', 'G', 0};
    if (variant == 0xFF || file.size() < 16 || std::memcmp(file.data(), tag, 6) != 0) return file;
    if (Le32(file, 8) != file.size()) return file;
    const size_t count = file[12];
    if (count == 0) return file;
    unsigned sum = 0;
    for (size_t i = 0; i < 14; ++i) sum += file[i];
    if ((sum & 0xFFFF) != (file[14] | (unsigned{file[15]} << 8))) return file;

    uint64_t position = 16 + 8 * uint64_t{count};
    if (position > file.size()) return {};
    std::vector<uint8_t> out;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t length = Le32(file, 16 + 8 * i);
        const uint8_t sectionVariant = file[16 + 8 * i + 4];
        if (position + length > file.size()) return {};
        if (sectionVariant == 0xFF || sectionVariant == variant) {
            out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(position),
                       file.begin() + static_cast<std::ptrdiff_t>(position + length));
        }
        position += length;
    }
    return out;
}

// Regions of the image format in `image`, walked straight from the layout: each header "QRGN",
// version 1, its data length at offset 12, the regions filling the image exactly.
std::optional<size_t> ExpectedRegions(const std::vector<uint8_t>& image) {
    size_t regions = 0;
    uint64_t at = 0;
    while (at < image.size()) {
        if (image.size() - at < 256) return std::nullopt;
        if (std::memcmp(image.data() + at, "QRGN", 4) != 0 || image[at + 4] != 1) return std::nullopt;
        const uint64_t length = Le32(image, static_cast<size_t>(at + 12));
        if (length > image.size() - at - 256) return std::nullopt;
        at += 256 + length;
        ++regions;
    }
    if (regions == 0) return std::nullopt;
    return regions;
}

std::vector<uint8_t> Seed(uint8_t variant, const std::vector<uint8_t>& file) {
    return fuzz::SeedWriter().Byte(variant).Bytes(file).Result();
}

void WriteSeeds(const std::filesystem::path& dir) {
    const tools::Bytes a = tools::PatternBytes(40, 1), b = tools::PatternBytes(24, 2), c = tools::PatternBytes(16, 3);
    const tools::Bytes three = tools::BuildContainer({{0x01, a}, {0xFF, b}, {0x02, c}});
    fuzz::WriteSeed(dir, "three-sections-variant-2", Seed(0x02, three));
    fuzz::WriteSeed(dir, "three-sections-variant-3", Seed(0x03, three));
    fuzz::WriteSeed(dir, "three-sections-variant-any", Seed(0xFF, three));
    fuzz::WriteSeed(dir, "no-section-for-variant", Seed(0x07, tools::BuildContainer({{0x01, a}, {0x02, b}})));
    tools::Bytes shortDeclared = three;
    shortDeclared[8] = static_cast<uint8_t>(shortDeclared[8] - 1);
    fuzz::WriteSeed(dir, "declared-size-one-short", Seed(0x01, shortDeclared));
    tools::Bytes overrun = tools::BuildContainer({{0x01, a}, {0x02, b}});
    overrun.resize(overrun.size() - 5);  // header checks still pass once the size is restated
    overrun[8] = static_cast<uint8_t>(overrun.size());
    overrun[14] = static_cast<uint8_t>(overrun[14] - 5);
    fuzz::WriteSeed(dir, "sections-past-the-end", Seed(0x01, overrun));
    fuzz::WriteSeed(dir, "plain-image", Seed(0x01, tools::PatternBytes(64, 9)));
    fuzz::WriteSeed(dir, "empty-file", Seed(0x01, {}));
    // Images of the region format, plain and in sections, for the region count.
    const auto regions = [](size_t count, uint32_t seed) {
        std::vector<tools::Region> list;
        for (size_t i = 0; i < count; ++i) {
            list.push_back({0x08000000u, tools::PatternBytes(20 + i, seed + static_cast<uint32_t>(i)), "s"});
        }
        return tools::BuildImage(list);
    };
    fuzz::WriteSeed(dir, "image-of-six-regions", Seed(0x01, regions(6, 10)));
    fuzz::WriteSeed(
        dir, "regions-in-sections",
        Seed(0x01, tools::BuildContainer({{0x01, regions(2, 20)}, {0xFF, regions(4, 30)}, {0x02, regions(1, 40)}})));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const auto dir = fuzz::SeedDirectory()) {
        WriteSeeds(*dir);
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t variant = data[0];
    const std::vector<uint8_t> file(data + 1, data + size);
    if (file.size() > UINT32_MAX) return 0;

    // Exactly the file's size: nothing may be touched beyond it.
    std::unique_ptr<uint8_t[]> image(new uint8_t[file.size()]);
    if (!file.empty()) std::memcpy(image.get(), file.data(), file.size());
    auto imageSize = static_cast<uint32_t>(file.size());
    SelectSections(image.get(), imageSize, variant);

    Check(imageSize <= file.size(), "the selection grew the image");
    const std::vector<uint8_t> expected = ExpectedSelection(file, variant);
    Check(imageSize == expected.size(), "selected size differs from the container's rules");
    Check(imageSize == 0 || std::memcmp(image.get(), expected.data(), imageSize) == 0,
          "selected bytes differ from the container's rules");

    UpdateResult code = UPDATE_SUCCESS;
    std::string error;
    const auto package = FirmwarePackage::FromBytes("fuzz.bin", file, code, error);
    Check(package.has_value(), "a package of these bytes was refused");
    Check(package->RegionsFor(variant) == ExpectedRegions(expected), "the region count differs from the selection's");
    return 0;
}

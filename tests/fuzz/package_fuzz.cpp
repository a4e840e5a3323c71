// SelectSections on any file and any device variant.
//
// Input: one byte, the device's variant, then the file's bytes. The file is handed over in a
// buffer of exactly its size, so any read or write past it is caught. What comes out is
// compared with a selection written straight from the container's rules: a file that fails a
// header test stays whole, a container keeps the sections for the variant (and those for every
// variant) in table order, and a container whose table or sections run past the end of the file
// leaves nothing.
#include <cstring>
#include <memory>

#include "tests/fuzz/fuzz_input.h"
#include "device/image_format.h"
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
    return 0;
}

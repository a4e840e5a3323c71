// The firmware image in memory, and the "QNUPG" container that holds sections per device variant.
//
// Container layout (little-endian):
//   0  6  tag "QNUPG\0"          8  4  declaredSize (whole file)
//   12 1  sectionCount (1..255)  14 2  headerSum (bytes 0..13 summed modulo 65536)
//   16    sectionCount entries of 8 bytes: length (4), variant (1), 3 unused
//         then the sections' data one after another, in table order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tolvane {

inline constexpr uint8_t PACKAGE_TAG[6] = {'Q', 'N', 'U', 'P', 'G', 0};
inline constexpr size_t PACKAGE_HEADER_SIZE = 16;
inline constexpr size_t SECTION_ENTRY_SIZE = 8;
inline constexpr uint8_t VARIANT_ANY = 0xFF;  // a section for every device; also "no device identified yet"

struct SectionEntry {
    uint32_t length = 0;
    uint8_t variant = 0;
};

// What a file's first 16 bytes say about it. The file is a container only when the tag, the
// declared size, a section count above zero and the header sum all hold; any other file is an
// image and is sent as it is. The one reading of the header, for the worker, the flasher's
// causes and tolvane-mkimage alike.
enum class ContainerHeaderCheck {
    NoTag,         // not tagged "QNUPG": an image
    ShortHeader,   // tagged, but the file ends within the 16-byte header
    SizeMismatch,  // the declared size is not the file's
    NoSections,
    BadSum,  // bytes 0..13 do not add up to the stored sum
    Valid,
};

struct ContainerHeader {
    ContainerHeaderCheck check = ContainerHeaderCheck::NoTag;
    uint32_t declaredSize = 0;
    uint8_t sectionCount = 0;
    uint16_t storedSum = 0;    // bytes 14 and 15
    uint16_t computedSum = 0;  // bytes 0 to 13 added up, modulo 65536
};

// Reads the header from `head`, the first `headLength` bytes of a file of `fileSize` bytes
// (a caller may hold only the file's start).
ContainerHeader ReadContainerHeader(const uint8_t* head, size_t headLength, uint64_t fileSize);

// Reads entry `index` of the table that starts at `table`.
SectionEntry ReadSectionEntry(const uint8_t* table, size_t index);

// The image: one owned buffer and the number of image bytes in it.
struct UpdatePackage {
    std::unique_ptr<uint8_t[]> data;
    uint32_t size = 0;

    bool Empty() const { return data == nullptr; }
    void Release() {
        data.reset();
        size = 0;
    }
};

// Reduces a package container to the sections for `variant`, in place; `size` becomes the
// image's new size. A file that is not a container (or a device of variant 0xFF) stays as it
// is. A container whose header checks pass but whose table or sections run past the end of
// the file is broken: its image becomes empty, which the worker reports as a broken package.
void SelectSections(uint8_t* image, uint32_t& size, uint8_t variant);

}  // namespace tolvane

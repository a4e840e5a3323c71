#include "update/package.h"

#include <cstring>

namespace tolvane {

namespace {
uint32_t GetLE32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
}  // namespace

SectionEntry ReadSectionEntry(const uint8_t* table, size_t index) {
    const uint8_t* entry = table + index * SECTION_ENTRY_SIZE;
    return SectionEntry{GetLE32(entry), entry[4]};
}

void SelectSections(uint8_t* image, uint32_t& size, uint8_t variant) {
    if (variant == VARIANT_ANY) return;
    if (size < PACKAGE_HEADER_SIZE || std::memcmp(image, PACKAGE_TAG, sizeof PACKAGE_TAG) != 0) return;
    if (GetLE32(image + 8) != size) return;
    const uint8_t sectionCount = image[12];
    if (sectionCount == 0) return;
    uint32_t headerSum = 0;
    for (size_t i = 0; i < 14; ++i) headerSum += image[i];
    if (static_cast<uint16_t>(headerSum) != static_cast<uint16_t>(image[14] | (image[15] << 8))) return;

    // From here on the file is a container. Its table and sections must lie within it;
    // sums are taken in 64 bits so that no length can wrap around.
    const uint64_t dataStart = PACKAGE_HEADER_SIZE + uint64_t{sectionCount} * SECTION_ENTRY_SIZE;
    if (dataStart > size) {
        size = 0;
        return;
    }
    const uint8_t* table = image + PACKAGE_HEADER_SIZE;
    uint64_t dataEnd = dataStart;
    for (size_t i = 0; i < sectionCount; ++i) dataEnd += ReadSectionEntry(table, i).length;
    if (dataEnd > size) {
        size = 0;
        return;
    }

    // Chosen sections move towards the start of the buffer: the write position never passes
    // the read position. The table is copied first because the moves overwrite it.
    SectionEntry entries[255];
    for (size_t i = 0; i < sectionCount; ++i) entries[i] = ReadSectionEntry(table, i);
    uint64_t position = dataStart;
    uint32_t resultSize = 0;
    for (size_t i = 0; i < sectionCount; ++i) {
        const SectionEntry& entry = entries[i];
        if (entry.variant == VARIANT_ANY || entry.variant == variant) {
            std::memmove(image + resultSize, image + position, entry.length);
            resultSize += entry.length;
        }
        position += entry.length;
    }
    size = resultSize;
}

}  // namespace tolvane

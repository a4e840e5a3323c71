#include "update/package.h"

#include <cstring>

namespace tolvane {

namespace {
uint32_t GetLE32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
}  // namespace

ContainerHeader ReadContainerHeader(const uint8_t* head, size_t headLength, uint64_t fileSize) {
    ContainerHeader header;
    if (headLength < sizeof PACKAGE_TAG || std::memcmp(head, PACKAGE_TAG, sizeof PACKAGE_TAG) != 0) return header;
    if (headLength < PACKAGE_HEADER_SIZE || fileSize < PACKAGE_HEADER_SIZE) {
        header.check = ContainerHeaderCheck::ShortHeader;
        return header;
    }
    header.declaredSize = GetLE32(head + 8);
    header.sectionCount = head[12];
    header.storedSum = static_cast<uint16_t>(head[14] | (head[15] << 8));
    uint32_t sum = 0;
    for (size_t i = 0; i < 14; ++i) sum += head[i];
    header.computedSum = static_cast<uint16_t>(sum);
    if (header.declaredSize != fileSize) {
        header.check = ContainerHeaderCheck::SizeMismatch;
    } else if (header.sectionCount == 0) {
        header.check = ContainerHeaderCheck::NoSections;
    } else if (header.storedSum != header.computedSum) {
        header.check = ContainerHeaderCheck::BadSum;
    } else {
        header.check = ContainerHeaderCheck::Valid;
    }
    return header;
}

SectionEntry ReadSectionEntry(const uint8_t* table, size_t index) {
    const uint8_t* entry = table + index * SECTION_ENTRY_SIZE;
    return SectionEntry{GetLE32(entry), entry[4]};
}

void SelectSections(uint8_t* image, uint32_t& size, uint8_t variant) {
    if (variant == VARIANT_ANY) return;
    const ContainerHeader header = ReadContainerHeader(image, size, size);
    if (header.check != ContainerHeaderCheck::Valid) return;
    const uint8_t sectionCount = header.sectionCount;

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

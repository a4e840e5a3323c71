#include "tools/image_check.h"

#include <stdexcept>

#include "tools/file_bytes.h"
#include "update/md5.h"
#include "update/package.h"
#include "update/run_explanation.h"
#include "update/update_worker.h"

namespace tolvane::tools {

namespace {

std::string Hex(uint32_t value, int digits) {
    static const char* symbols = "0123456789ABCDEF";
    std::string out = "0x";
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += symbols[(value >> shift) & 15];
    return out;
}

std::string Count(size_t value) { return std::to_string(value); }

constexpr char kNoRoomForResend[] =
    "one update sends these five regions only if no frame is sent again: five regions leave no room for a resend";

// Labels are informational and may hold anything: only printable ASCII is shown.
std::string Printable(const std::string& label) {
    std::string out;
    for (char c : label) out += (c >= 0x20 && c < 0x7F) ? c : '?';
    return out;
}

// Where a sequence of regions lies, and how its end is named in messages.
struct Extent {
    size_t begin = 0;
    size_t end = 0;
    std::string name;   // "the file", "the section"
    std::string bound;  // the name with where it ends
};

// Walks the regions of `extent`, adding a line for each to `lines`, and a warning when the
// regions are valid but too many for one update. The first fault found, or nothing.
std::string CheckRegions(const Bytes& file, const Extent& extent, const std::string& indent,
                         std::vector<std::string>& lines, std::vector<std::string>& warnings,
                         const std::string& where) {
    size_t offset = extent.begin;
    size_t index = 0;
    for (; offset < extent.end; ++index) {
        const std::string region = "region " + Count(index);
        if (extent.end - offset < REGION_HEADER_SIZE) {
            return region + " header at offset " + Count(offset) + " runs past the end of " + extent.bound;
        }
        const auto header = DecodeRegionHeader(file.data() + offset);
        if (!header) return "no region header at offset " + Count(offset) + " (" + region + "): wrong magic or version";
        lines.push_back(indent + region + " \"" + Printable(header->label) + "\" at " + Hex(header->address, 8) + ", " +
                        Count(header->length) + " bytes");
        const size_t data = offset + REGION_HEADER_SIZE;
        if (header->length > extent.end - data) {
            return region + " data at offset " + Count(data) + " (" + Count(header->length) +
                   " bytes) runs past the end of " + extent.bound;
        }
        Md5Digest digest{};
        if (!Md5(file.data() + data, header->length, digest)) throw std::runtime_error("MD5 is not available");
        if (digest != header->digest) {
            return region + " data at offset " + Count(data) + " does not match the MD5 in its header";
        }
        offset = data + header->length;
    }
    if (index == 0) return extent.name + " holds no region";
    if (index > MAX_REGIONS_PER_UPDATE) warnings.push_back(where + TooManyRegions(index));
    if (index == MAX_REGIONS_PER_UPDATE) lines.push_back(indent + kNoRoomForResend);
    return {};
}

std::string CheckContainer(const Bytes& file, std::vector<std::string>& lines, std::vector<std::string>& warnings) {
    const size_t size = file.size();
    const std::string end = "the end of the file (size " + Count(size) + ")";
    const ContainerHeader header = ReadContainerHeader(file.data(), size, size);
    switch (header.check) {
    case ContainerHeaderCheck::NoTag:
    case ContainerHeaderCheck::ShortHeader: return "container header runs past " + end;
    case ContainerHeaderCheck::SizeMismatch:
        return "container declares " + Count(header.declaredSize) + " bytes but the file has " + Count(size);
    case ContainerHeaderCheck::NoSections: return "container has no sections";
    case ContainerHeaderCheck::BadSum:
        return "container header checksum is " + Hex(header.storedSum, 4) + " but bytes 0 to 13 add up to " +
               Hex(header.computedSum, 4);
    case ContainerHeaderCheck::Valid: break;
    }
    const size_t sectionCount = header.sectionCount;
    size_t position = PACKAGE_HEADER_SIZE + sectionCount * SECTION_ENTRY_SIZE;
    if (position > size) return "container table (" + Count(sectionCount) + " entries) runs past " + end;
    for (size_t i = 0; i < sectionCount; ++i) {
        const SectionEntry entry = ReadSectionEntry(file.data() + PACKAGE_HEADER_SIZE, i);
        const std::string section = "section " + Count(i);
        lines.push_back("  " + section + ": variant " + Hex(entry.variant, 2) + ", " + Count(entry.length) + " bytes");
        if (entry.length > size - position) {
            return section + " (" + Count(entry.length) + " bytes at offset " + Count(position) + ") runs past " + end;
        }
        const size_t sectionEnd = position + entry.length;
        const Extent extent{position, sectionEnd, "the section",
                            "the section (which ends at offset " + Count(sectionEnd) + ")"};
        const std::string problem = CheckRegions(file, extent, "    ", lines, warnings, section + ": ");
        if (!problem.empty()) return section + ": " + problem;
        position = sectionEnd;
    }
    if (position != size) return Count(size - position) + " bytes after the last section belong to no section";
    return {};
}

}  // namespace

FirmwareFileReport CheckFirmwareFile(const Bytes& file) {
    FirmwareFileReport report;
    if (file.empty()) {
        report.problem = "the file is empty";
    } else if (ReadContainerHeader(file.data(), file.size(), file.size()).check != ContainerHeaderCheck::NoTag) {
        report.problem = CheckContainer(file, report.lines, report.warnings);
    } else {
        const Extent extent{0, file.size(), "the file", "the file (size " + Count(file.size()) + ")"};
        report.problem = CheckRegions(file, extent, "  ", report.lines, report.warnings, "");
        const bool startsLikeImage = file.size() >= REGION_HEADER_SIZE && DecodeRegionHeader(file.data());
        if (!report.problem.empty() && !startsLikeImage) {
            report.problem = "not a QNUPG container and not an image: " + report.problem;
        }
    }
    return report;
}

}  // namespace tolvane::tools

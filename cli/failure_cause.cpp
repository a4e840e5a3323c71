#include "cli/failure_cause.h"

#include <cstdio>
#include <fstream>
#include <vector>

#include "update/package.h"
#include "update/update_result.h"

namespace tolvane::cli {

namespace {

std::string VariantName(uint8_t variant) {
    if (variant == VARIANT_ANY) return "any";
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", variant);
    return text;
}

std::string Where(const ProgressReport& progress) {
    if (progress.imageSize == 0) return "before any of the image was acknowledged";
    return "after " + std::to_string(progress.imageOffset) + " of " + std::to_string(progress.imageSize) +
           " image bytes were acknowledged";
}

}  // namespace

std::string ContainerVariants(std::span<const uint8_t> head, uint64_t fileSize) {
    const ContainerHeader header = ReadContainerHeader(head.data(), head.size(), fileSize);
    if (header.check != ContainerHeaderCheck::Valid) return {};
    const size_t count = header.sectionCount;
    if (head.size() - PACKAGE_HEADER_SIZE < count * SECTION_ENTRY_SIZE) return {};
    const uint8_t* table = head.data() + PACKAGE_HEADER_SIZE;
    std::string names;
    for (size_t i = 0; i < count; ++i) {
        const SectionEntry entry = ReadSectionEntry(table, i);
        const std::string name = VariantName(entry.variant);
        if (names.find(name) != std::string::npos) continue;
        names += (names.empty() ? "" : ", ") + name;
    }
    return names;
}

std::string ContainerVariants(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0) return {};
    in.seekg(0, std::ios::beg);
    // The header and the largest table there can be; the sections themselves are not needed.
    std::vector<uint8_t> head(PACKAGE_HEADER_SIZE + 255 * SECTION_ENTRY_SIZE);
    in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(in.gcount()));
    return ContainerVariants(std::span<const uint8_t>(head), static_cast<uint64_t>(size));
}

std::string DescribeFailure(const FailureFacts& facts, const std::string& permissionHelp) {
    switch (facts.code) {
    case UPDATE_ERR_OPEN_PORT: {
        if (facts.portError.empty()) return {};
        std::string text = facts.lead + "cannot open " + facts.portError + "\n";
        if (facts.portFailure == SerialFailure::PermissionDenied && !permissionHelp.empty()) text += permissionHelp + "\n";
        return text;
    }
    case UPDATE_ERR_COMM: {
        const std::string request = DescribeRequest(facts.lastRequest);
        if (request.empty()) return facts.lead + "a frame was not taken by the port in time, " + Where(facts.progress) + "\n";
        return facts.lead + "the port did not take " + request + " in time, " + Where(facts.progress) + "\n";
    }
    case UPDATE_ERR_TIMEOUT: {
        const std::string request = DescribeRequest(facts.lastRequest);
        return facts.lead + "the device stopped answering" + (request.empty() ? "" : " " + request) + ", " +
               Where(facts.progress) + "\n";
    }
    case UPDATE_ERR_BROKEN_PACKAGE: {
        if (facts.signature && facts.signature->Refused()) return facts.lead + facts.signature->cause + "\n";
        const std::string variants = facts.firmwareBytes.empty() ? ContainerVariants(facts.firmwarePath)
                                                                   : ContainerVariants(facts.firmwareBytes, facts.firmwareSize);
        if (variants.empty() || facts.deviceVariant == VARIANT_ANY) return {};
        return facts.lead + facts.firmwarePath + " holds sections for variants " + variants +
               "; the device is variant " + VariantName(facts.deviceVariant) + "\n";
    }
    default:
        return {};
    }
}

std::string PrefixLines(const std::string& text, const std::string& port) {
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        const size_t stop = end == std::string::npos ? text.size() : end + 1;
        out += port + ": " + text.substr(start, stop - start);
        start = stop;
    }
    return out;
}

}  // namespace tolvane::cli

#include "cli/failure_cause.h"

#include <cstdio>
#include <fstream>
#include <vector>

#include "tools/image_check.h"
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

// The regions the device would have been sent, where the package reads as the image format.
std::optional<size_t> RegionsSent(const FailureFacts& facts) {
    if (!facts.firmwareBytes.empty()) {
        if (facts.firmwareBytes.size() != facts.firmwareSize) return std::nullopt;  // only the start is held
        return tools::RegionsSentTo(facts.firmwareBytes.data(), facts.firmwareBytes.size(), facts.deviceVariant);
    }
    return tools::RegionsSentTo(facts.firmwarePath, facts.deviceVariant);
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
    switch (facts.outcome.code) {
    case UPDATE_ERR_OPEN_PORT: {
        if (facts.portError.empty()) return {};
        std::string text = facts.lead + "cannot open " + facts.portError + "\n";
        if (facts.portFailure == SerialFailure::PermissionDenied && !permissionHelp.empty()) text += permissionHelp + "\n";
        return text;
    }
    case UPDATE_ERR_COMM:
    case UPDATE_ERR_TIMEOUT: {
        const auto regions = facts.outcome.pauseBudget ? RegionsSent(facts) : std::nullopt;
        return facts.lead + DescribeCommunicationFailure(facts.outcome, facts.progress, regions) + "\n";
    }
    case UPDATE_ERR_BROKEN_PACKAGE: {
        if (facts.signature && facts.signature->Refused()) return facts.lead + facts.signature->cause + "\n";
        if (facts.outcome.regionsRefused) {
            return facts.lead + DescribeRegionsRefused(facts.firmwarePath, *facts.outcome.regionsRefused) + "\n";
        }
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

std::string FailureCause(FailureFacts facts) {
    facts.lead.clear();
    std::string text = DescribeFailure(facts, {});
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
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

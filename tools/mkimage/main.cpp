// tolvane-mkimage: builds firmware images (regions with headers) and "QNUPG" containers.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tools/image_format.h"
#include "update/package.h"
#include "tools/simdev/device_model.h"

using namespace tolvane;
using namespace tolvane::tools;

namespace {

void Usage(FILE* out) {
    std::fputs(
        "usage:\n"
        "  tolvane-mkimage image -o OUT [--base ADDR] [--align BYTES] DATA...\n"
        "      one region per DATA, at consecutive aligned addresses from ADDR (default 0x08000000,\n"
        "      aligned to 4096). DATA is a file, or random:SIZE[:SEED] (SIZE may end in K or M).\n"
        "  tolvane-mkimage container -o OUT VARIANT=FILE...\n"
        "      a QNUPG container; VARIANT is a number (0x.. for hex) or \"any\".\n"
        "  tolvane-mkimage info FILE\n"
        "      describes a container's sections or an image's regions.\n",
        out);
}

std::optional<uint64_t> Number(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    uint64_t value = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || end == text.c_str()) return std::nullopt;
    if (*end == 'K' || *end == 'k') {
        value <<= 10;
        ++end;
    } else if (*end == 'M' || *end == 'm') {
        value <<= 20;
        ++end;
    }
    if (*end != '\0') return std::nullopt;
    return value;
}

std::optional<Bytes> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

std::optional<Bytes> LoadData(const std::string& spec) {
    if (spec.rfind("random:", 0) == 0) {
        const std::string rest = spec.substr(7);
        const size_t colon = rest.find(':');
        const auto size = Number(rest.substr(0, colon));
        const auto seed = colon == std::string::npos ? std::optional<uint64_t>(1) : Number(rest.substr(colon + 1));
        if (!size || !seed || *size > (256u << 20)) return std::nullopt;
        return PatternBytes(*size, static_cast<uint32_t>(*seed));
    }
    return ReadFile(spec);
}

int MakeImage(const std::vector<std::string>& args) {
    std::string out;
    uint64_t base = sim::FLASH_BASE;
    uint64_t align = 4096;
    std::vector<Region> regions;
    for (size_t i = 0; i < args.size(); ++i) {
        if ((args[i] == "-o" || args[i] == "--base" || args[i] == "--align") && i + 1 < args.size()) {
            const std::string& value = args[++i];
            if (args[i - 1] == "-o") {
                out = value;
                continue;
            }
            const auto n = Number(value);
            if (!n || (args[i - 1] == "--align" && *n == 0)) return 64;
            (args[i - 1] == "--base" ? base : align) = *n;
            continue;
        }
        auto data = LoadData(args[i]);
        if (!data) {
            std::fprintf(stderr, "tolvane-mkimage: cannot read %s\n", args[i].c_str());
            return 1;
        }
        regions.push_back(Region{0, std::move(*data), "region " + std::to_string(regions.size())});
    }
    if (out.empty() || regions.empty()) return 64;
    uint64_t address = base;
    for (Region& region : regions) {
        if (address + region.data.size() > UINT32_MAX) {
            std::fputs("tolvane-mkimage: regions run past the 32-bit address space\n", stderr);
            return 1;
        }
        region.address = static_cast<uint32_t>(address);
        address = (address + region.data.size() + align - 1) / align * align;
    }
    if (!WriteFile(out, BuildImage(regions))) {
        std::fprintf(stderr, "tolvane-mkimage: cannot write %s\n", out.c_str());
        return 1;
    }
    return 0;
}

int MakeContainer(const std::vector<std::string>& args) {
    std::string out;
    std::vector<Section> sections;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-o" && i + 1 < args.size()) {
            out = args[++i];
            continue;
        }
        const size_t eq = args[i].find('=');
        if (eq == std::string::npos) return 64;
        const std::string variantText = args[i].substr(0, eq);
        const auto variant = variantText == "any" ? std::optional<uint64_t>(VARIANT_ANY) : Number(variantText);
        if (!variant || *variant > 255) return 64;
        auto data = ReadFile(args[i].substr(eq + 1));
        if (!data) {
            std::fprintf(stderr, "tolvane-mkimage: cannot read %s\n", args[i].substr(eq + 1).c_str());
            return 1;
        }
        sections.push_back(Section{static_cast<uint8_t>(*variant), std::move(*data)});
    }
    if (out.empty() || sections.empty() || sections.size() > 255) return 64;
    if (!WriteFile(out, BuildContainer(sections))) {
        std::fprintf(stderr, "tolvane-mkimage: cannot write %s\n", out.c_str());
        return 1;
    }
    return 0;
}

void DescribeRegions(const Bytes& image, size_t offset, size_t end, const char* indent) {
    while (offset + 256 <= end) {
        const auto header = DecodeRegionHeader(image.data() + offset);
        if (!header) {
            std::printf("%sno region header at offset %zu\n", indent, offset);
            return;
        }
        std::printf("%sregion \"%s\" at 0x%08X, %u bytes\n", indent, header->label.c_str(), header->address, header->length);
        offset += 256 + uint64_t{header->length};
    }
    if (offset != end) std::printf("%s%zu trailing bytes\n", indent, end > offset ? end - offset : 0);
}

int Info(const std::string& path) {
    const auto image = ReadFile(path);
    if (!image) {
        std::fprintf(stderr, "tolvane-mkimage: cannot read %s\n", path.c_str());
        return 1;
    }
    std::printf("%s: %zu bytes\n", path.c_str(), image->size());
    if (image->size() >= PACKAGE_HEADER_SIZE && std::memcmp(image->data(), PACKAGE_TAG, 6) == 0) {
        const size_t count = (*image)[12];
        size_t position = PACKAGE_HEADER_SIZE + count * SECTION_ENTRY_SIZE;
        if (position > image->size()) {
            std::puts("  container table runs past the end of the file");
            return 1;
        }
        for (size_t i = 0; i < count; ++i) {
            const SectionEntry entry = ReadSectionEntry(image->data() + PACKAGE_HEADER_SIZE, i);
            std::printf("  section %zu: variant 0x%02X, %u bytes\n", i, entry.variant, entry.length);
            if (position + entry.length > image->size()) {
                std::puts("    runs past the end of the file");
                return 1;
            }
            DescribeRegions(*image, position, position + entry.length, "    ");
            position += entry.length;
        }
        return 0;
    }
    DescribeRegions(*image, 0, image->size(), "  ");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        Usage(stderr);
        return 64;
    }
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    int status = 64;
    if (command == "image") {
        status = MakeImage(args);
    } else if (command == "container") {
        status = MakeContainer(args);
    } else if (command == "info" && args.size() == 1) {
        status = Info(args[0]);
    } else if (command == "--help" || command == "-h") {
        Usage(stdout);
        return 0;
    }
    if (status == 64) Usage(stderr);
    return status;
}

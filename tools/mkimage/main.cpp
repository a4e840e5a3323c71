// tolvane-mkimage: builds firmware images (regions with headers) and "QNUPG" containers, and
// checks them.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "tools/file_bytes.h"
#include "tools/image_check.h"
#include "update/device/image_format.h"
#include "tools/mkimage/catalogue_commands.h"
#include "tools/mkimage/signing_commands.h"
#include "tools/output_file.h"
#include "tools/size_text.h"
#include "update/version.h"
#include "update/device/device_model.h"
#include "update/package.h"
#include "update/run_explanation.h"
#include "update/update_worker.h"

using namespace tolvane;
using namespace tolvane::tools;

namespace {

constexpr int kExitFailed = MKIMAGE_EXIT_FAILED;
constexpr int kExitUsage = MKIMAGE_EXIT_USAGE;
constexpr uint64_t kRandomLimit = 256u << 20;
constexpr uint64_t kFileLimit = UINT32_MAX;  // no image or container is larger

void Usage(FILE* out) {
    std::fputs(
        "usage:\n"
        "  tolvane-mkimage image -o OUT [--base ADDR] [--align BYTES] [--allow-more-regions] DATA...\n"
        "      one region per DATA, at consecutive aligned addresses from ADDR (default 0x08000000,\n"
        "      aligned to 4096). DATA is a file, or random:SIZE[:SEED] (SIZE may end in K or M).\n"
        "      One update sends at most five regions: more are refused unless --allow-more-regions\n"
        "      is given, and then warned of.\n"
        "  tolvane-mkimage container -o OUT VARIANT=FILE...\n"
        "      a QNUPG container; VARIANT is a number (0x.. for hex) or \"any\". Warns of an image\n"
        "      of more than five regions.\n"
        "  tolvane-mkimage info FILE\n"
        "      describes a container's sections or an image's regions; fails unless FILE is a\n"
        "      valid image or a container of valid images; warns of an image of more than five\n"
        "      regions.\n"
        "  tolvane-mkimage keygen --name NAME -o BASE\n"
        "      a new signing key pair: BASE.key (private, readable by you only) and BASE.pub.\n"
        "  tolvane-mkimage sign --key PRIVATE [--version TEXT] FILE\n"
        "      writes FILE.sig, the signature of FILE (dated now, or SOURCE_DATE_EPOCH).\n"
        "  tolvane-mkimage verify [--trust-key PUBLIC]... FILE\n"
        "      says who signed FILE (by FILE.sig) and for which version, or why it does not hold;\n"
        "      the installed keys are trusted, and the keys named.\n"
        "  tolvane-mkimage catalogue init DIR --root-key PUB... [--root-threshold N]\n"
        "          --catalogue-key PUB... [--catalogue-threshold N] [--expires DAYS] [--catalogue-expires DAYS]\n"
        "      starts a release catalogue in DIR: 1.root.json and an empty catalogue.json, unsigned.\n"
        "  tolvane-mkimage catalogue add DIR --package FILE [--channel NAME] [--date YYYY-MM-DD] [--expires DAYS]\n"
        "      lists FILE and FILE.sig (its version and variants as signed) as a release; a new\n"
        "      catalogue version, to be signed again.\n"
        "  tolvane-mkimage catalogue renew DIR [--expires DAYS]\n"
        "      a new catalogue version with a new expiry, to be signed again.\n"
        "  tolvane-mkimage catalogue sign DIR --key PRIVATE\n"
        "      adds this key's signatures to what it may sign: the newest root, the catalogue.\n"
        "  tolvane-mkimage catalogue rotate-root DIR --root-key PUB... ... (as init)\n"
        "      the next root version, to be signed by the old root's keys and its own.\n"
        "  tolvane-mkimage catalogue verify DIR [--root FILE] [--trust-key PUBLIC]...\n"
        "      checks DIR as a client would, from 1.root.json (or FILE) to every release's files.\n"
        "Exit status: 0 done, 1 a file cannot be read, written or built, is not valid, or its\n"
        "signature does not hold, 64 bad arguments.\n",
        out);
}

std::optional<Bytes> ReadInput(const std::string& path) {
    std::string reason;
    auto bytes = ReadFileBytes(path, kFileLimit, reason);
    if (!bytes) std::fprintf(stderr, "tolvane-mkimage: cannot read %s: %s\n", path.c_str(), reason.c_str());
    return bytes;
}

int WriteOutput(const std::string& path, const Bytes& bytes) {
    std::string reason;
    if (WriteOutputFile(path, bytes, reason)) return 0;
    std::fprintf(stderr, "tolvane-mkimage: cannot write %s: %s\n", path.c_str(), reason.c_str());
    return kExitFailed;
}

std::optional<Bytes> LoadData(const std::string& spec) {
    if (spec.rfind("random:", 0) == 0) {
        const std::string rest = spec.substr(7);
        const size_t colon = rest.find(':');
        const auto size = ParseSize(rest.substr(0, colon));
        const auto seed = colon == std::string::npos ? std::optional<uint64_t>(1) : ParseSize(rest.substr(colon + 1));
        if (!size || !seed || *size > kRandomLimit) {
            std::fprintf(stderr, "tolvane-mkimage: %s: wanted random:SIZE[:SEED] of at most 256M\n", spec.c_str());
            return std::nullopt;
        }
        return PatternBytes(*size, static_cast<uint32_t>(*seed));
    }
    return ReadInput(spec);
}

int MakeImage(const std::vector<std::string>& args) {
    std::string out;
    uint64_t base = sim::FLASH_BASE;
    uint64_t align = 4096;
    bool allowMoreRegions = false;
    std::vector<Region> regions;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--allow-more-regions") {
            allowMoreRegions = true;
            continue;
        }
        if ((args[i] == "-o" || args[i] == "--base" || args[i] == "--align") && i + 1 < args.size()) {
            const std::string& value = args[++i];
            if (args[i - 1] == "-o") {
                out = value;
                continue;
            }
            const auto n = ParseSize(value);
            if (!n || (args[i - 1] == "--align" && *n == 0)) return kExitUsage;
            (args[i - 1] == "--base" ? base : align) = *n;
            continue;
        }
        auto data = LoadData(args[i]);
        if (!data) return kExitFailed;
        regions.push_back(Region{0, std::move(*data), "region " + std::to_string(regions.size())});
    }
    if (out.empty() || regions.empty()) return kExitUsage;
    if (regions.size() > MAX_REGIONS_PER_UPDATE) {
        if (!allowMoreRegions) {
            std::fprintf(stderr, "tolvane-mkimage: %s (--allow-more-regions writes it anyway)\n",
                         TooManyRegions(regions.size()).c_str());
            return kExitFailed;
        }
        std::fprintf(stderr, "tolvane-mkimage: warning: %s\n", TooManyRegions(regions.size()).c_str());
    }
    uint64_t address = base;
    for (Region& region : regions) {
        if (address + region.data.size() > UINT32_MAX) {
            std::fputs("tolvane-mkimage: regions run past the 32-bit address space\n", stderr);
            return kExitFailed;
        }
        region.address = static_cast<uint32_t>(address);
        address = (address + region.data.size() + align - 1) / align * align;
    }
    return WriteOutput(out, BuildImage(regions));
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
        if (eq == std::string::npos) return kExitUsage;
        const std::string variantText = args[i].substr(0, eq);
        const auto variant = variantText == "any" ? std::optional<uint64_t>(VARIANT_ANY) : ParseSize(variantText);
        if (!variant || *variant > 255) return kExitUsage;
        const std::string file = args[i].substr(eq + 1);
        auto data = ReadInput(file);
        if (!data) return kExitFailed;
        // The image was made already: too many regions are worth a word, not a refusal.
        for (const std::string& warning : CheckFirmwareFile(*data).warnings) {
            std::fprintf(stderr, "tolvane-mkimage: warning: %s: %s\n", file.c_str(), warning.c_str());
        }
        sections.push_back(Section{static_cast<uint8_t>(*variant), std::move(*data)});
    }
    if (out.empty() || sections.empty() || sections.size() > 255) return kExitUsage;
    return WriteOutput(out, BuildContainer(sections));
}

int Info(const std::string& path) {
    const auto file = ReadInput(path);
    if (!file) return kExitFailed;
    std::printf("%s: %zu bytes\n", path.c_str(), file->size());
    const FirmwareFileReport report = CheckFirmwareFile(*file);
    for (const std::string& line : report.lines) std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    for (const std::string& warning : report.warnings) {
        std::fprintf(stderr, "tolvane-mkimage: warning: %s: %s\n", path.c_str(), warning.c_str());
    }
    if (report.Valid()) return 0;
    std::fprintf(stderr, "tolvane-mkimage: %s: %s\n", path.c_str(), report.problem.c_str());
    return kExitFailed;
}

int Run(int argc, char** argv) {
    if (argc < 2) {
        Usage(stderr);
        return kExitUsage;
    }
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    int status = kExitUsage;
    if (command == "image") {
        status = MakeImage(args);
    } else if (command == "container") {
        status = MakeContainer(args);
    } else if (command == "info" && args.size() == 1) {
        status = Info(args[0]);
    } else if (command == "keygen") {
        status = KeyGenCommand(args);
    } else if (command == "sign") {
        status = SignCommand(args);
    } else if (command == "verify") {
        status = VerifyCommand(args);
    } else if (command == "catalogue") {
        status = CatalogueCommand(args);
    } else if (command == "--help" || command == "-h") {
        Usage(stdout);
        return 0;
    } else if (command == "--version") {
        std::printf("tolvane-mkimage %s\n", std::string(ProgramVersion()).c_str());
        return 0;
    }
    if (status == kExitUsage) Usage(stderr);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // Whatever fails beyond the checks above (no memory for a large file, a container too
    // large to describe) ends with its reason, never with an abort.
    try {
        return Run(argc, argv);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "tolvane-mkimage: %s\n", failure.what());
    } catch (...) {
        std::fputs("tolvane-mkimage: unexpected failure\n", stderr);
    }
    return kExitFailed;
}

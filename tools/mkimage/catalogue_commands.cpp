#include "tools/mkimage/catalogue_commands.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>

#include "tools/file_bytes.h"
#include "tools/mkimage/signing_commands.h"
#include "update/catalogue/catalogue_client.h"
#include "update/catalogue/release_choice.h"
#include "update/catalogue/text_codes.h"
#include "update/catalogue/utc_time.h"
#include "update/signature/trust_store.h"

namespace tolvane::tools {

using namespace tolvane::catalogue;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kDay = 86400;
constexpr uint32_t kDefaultRootDays = 365;
constexpr uint32_t kDefaultCatalogueDays = 30;

int Fail(const std::string& text) {
    std::fprintf(stderr, "tolvane-mkimage: catalogue: %s\n", text.c_str());
    return MKIMAGE_EXIT_FAILED;
}

// The arguments of a subcommand: one folder, options that take a value (some repeatable), flags.
struct Options {
    std::string folder;
    std::map<std::string, std::vector<std::string>> values;

    const std::string* One(const std::string& name) const {
        const auto found = values.find(name);
        return found == values.end() || found->second.empty() ? nullptr : &found->second.back();
    }
    std::vector<std::string> All(const std::string& name) const {
        const auto found = values.find(name);
        return found == values.end() ? std::vector<std::string>() : found->second;
    }
};

std::optional<Options> ParseOptions(const std::vector<std::string>& args, size_t from,
                                    const std::vector<std::string>& known) {
    Options options;
    for (size_t i = from; i < args.size(); ++i) {
        if (args[i].rfind("--", 0) == 0) {
            if (std::find(known.begin(), known.end(), args[i]) == known.end() || i + 1 >= args.size()) {
                return std::nullopt;
            }
            options.values[args[i]].push_back(args[i + 1]);
            ++i;
        } else if (options.folder.empty()) {
            options.folder = args[i];
        } else {
            return std::nullopt;
        }
    }
    if (options.folder.empty()) return std::nullopt;
    return options;
}

// Now, or SOURCE_DATE_EPOCH for a reproducible release.
int64_t Now() {
    const char* fixed = std::getenv("SOURCE_DATE_EPOCH");
    if (fixed != nullptr && *fixed != '\0') {
        char* end = nullptr;
        const long long value = std::strtoll(fixed, &end, 10);
        if (end != nullptr && *end == '\0' && value >= 0) return value;
    }
    return static_cast<int64_t>(std::time(nullptr));
}

std::optional<uint32_t> Count(const Options& options, const std::string& name, uint32_t fallback) {
    const std::string* text = options.One(name);
    if (text == nullptr) return fallback;
    if (text->empty() || text->size() > 6 || !std::all_of(text->begin(), text->end(), ::isdigit)) return std::nullopt;
    const auto value = static_cast<uint32_t>(std::stoul(*text));
    if (value == 0) return std::nullopt;
    return value;
}

std::optional<std::string> ReadText(const std::string& path, size_t limit) {
    std::string error;
    auto text = ReadSmallFile(path, limit, error);
    if (!text) Fail("cannot read " + path + ": " + error);
    return text;
}

bool WriteText(const std::string& path, const std::string& text) {
    std::string reason;
    if (WriteFileBytes(path, Bytes(text.begin(), text.end()), reason)) return true;
    Fail("cannot write " + path + ": " + reason);
    return false;
}

std::optional<Envelope> ReadEnvelope(const std::string& path, size_t limit) {
    const auto text = ReadText(path, limit);
    if (!text) return std::nullopt;
    std::string error;
    auto envelope = ParseEnvelope(*text, error);
    if (!envelope) Fail(path + " is not signed metadata: " + error);
    return envelope;
}

std::string RootPath(const std::string& folder, uint64_t version) {
    return (fs::path(folder) / (std::to_string(version) + ".root.json")).string();
}
std::string CataloguePath(const std::string& folder) { return (fs::path(folder) / "catalogue.json").string(); }

// The folder's newest root version (1.root.json, 2.root.json, ... without a gap); 0 if none.
uint64_t NewestRoot(const std::string& folder) {
    uint64_t version = 0;
    std::error_code code;
    while (fs::exists(RootPath(folder, version + 1), code)) ++version;
    return version;
}

std::optional<RootMetadata> ReadRootPayload(const std::string& folder, uint64_t version) {
    const auto envelope = ReadEnvelope(RootPath(folder, version), ROOT_FILE_LIMIT);
    if (!envelope) return std::nullopt;
    std::string error;
    auto root = ParseRoot(envelope->payload, error);
    if (!root) Fail(RootPath(folder, version) + ": " + error);
    return root;
}

// The roles of a new root from --root-key/--catalogue-key public key files and thresholds.
std::optional<RootMetadata> RootFromOptions(const Options& options, uint64_t version) {
    RootMetadata root;
    root.version = version;
    const auto days = Count(options, "--expires", kDefaultRootDays);
    if (!days) return Fail("--expires wants a number of days"), std::nullopt;
    root.expires = Now() + *days * kDay;
    for (const auto& [option, thresholdOption, role] :
         {std::tuple{"--root-key", "--root-threshold", &root.root},
          std::tuple{"--catalogue-key", "--catalogue-threshold", &root.catalogue}}) {
        for (const std::string& path : options.All(option)) {
            const auto text = ReadText(path, KEY_FILE_LIMIT);
            if (!text) return std::nullopt;
            std::string error;
            const auto key = ParsePublicKeyFile(*text, error);
            if (!key) return Fail(path + " is not a public key file: " + error), std::nullopt;
            const std::string id = CatalogueKeyId(key->key);
            if (std::find(role->keyIds.begin(), role->keyIds.end(), id) != role->keyIds.end()) {
                return Fail(path + " names a key given already"), std::nullopt;
            }
            root.keys[id] = CatalogueKey{key->name, key->key};
            role->keyIds.push_back(id);
        }
        const auto threshold = Count(options, thresholdOption, 1);
        if (role->keyIds.empty()) return Fail(std::string("no ") + option + " given"), std::nullopt;
        if (!threshold || *threshold > role->keyIds.size()) {
            return Fail(std::string(thresholdOption) + " must be from 1 to the number of " + option + " files"),
                   std::nullopt;
        }
        role->threshold = *threshold;
    }
    return root;
}

std::string Unsigned(std::string_view type, const std::string& payload) {
    return FormatEnvelope(Envelope{std::string(type), payload, {}});
}

int Init(const Options& options) {
    std::error_code code;
    fs::create_directories(options.folder, code);
    if (NewestRoot(options.folder) != 0 || fs::exists(CataloguePath(options.folder), code)) {
        return Fail(options.folder + " holds a catalogue already");
    }
    const auto root = RootFromOptions(options, 1);
    if (!root) return MKIMAGE_EXIT_FAILED;
    CataloguePayload catalogue;
    const auto days = Count(options, "--catalogue-expires", kDefaultCatalogueDays);
    if (!days) return Fail("--catalogue-expires wants a number of days");
    catalogue.expires = Now() + *days * kDay;
    if (!WriteText(RootPath(options.folder, 1), Unsigned(ROOT_PAYLOAD_TYPE, FormatRoot(*root))) ||
        !WriteText(CataloguePath(options.folder), Unsigned(CATALOGUE_PAYLOAD_TYPE, FormatCatalogue(catalogue)))) {
        return MKIMAGE_EXIT_FAILED;
    }
    std::printf(
        "%s: root version 1 (root: %u of %zu keys, catalogue: %u of %zu keys), an empty catalogue; "
        "each key holder now runs `tolvane-mkimage catalogue sign %s --key KEY`\n",
        options.folder.c_str(), root->root.threshold, root->root.keyIds.size(), root->catalogue.threshold,
        root->catalogue.keyIds.size(), options.folder.c_str());
    return 0;
}

std::optional<CataloguePayload> ReadCataloguePayload(const std::string& folder) {
    const auto envelope = ReadEnvelope(CataloguePath(folder), CATALOGUE_FILE_LIMIT);
    if (!envelope) return std::nullopt;
    std::string error;
    auto catalogue = ParseCatalogue(envelope->payload, error);
    if (!catalogue) Fail(CataloguePath(folder) + ": " + error);
    return catalogue;
}

// A new catalogue version, unsigned: every key holder signs it again.
int WriteNewCatalogue(const std::string& folder, CataloguePayload& catalogue, const Options& options) {
    const auto days = Count(options, "--expires", kDefaultCatalogueDays);
    if (!days) return Fail("--expires wants a number of days");
    catalogue.version += 1;
    catalogue.expires = Now() + *days * kDay;
    if (!WriteText(CataloguePath(folder), Unsigned(CATALOGUE_PAYLOAD_TYPE, FormatCatalogue(catalogue)))) {
        return MKIMAGE_EXIT_FAILED;
    }
    std::printf("%s: catalogue version %llu, %zu release%s, expires %s; unsigned until the catalogue keys sign it\n",
                CataloguePath(folder).c_str(), static_cast<unsigned long long>(catalogue.version),
                catalogue.releases.size(), catalogue.releases.size() == 1 ? "" : "s",
                FormatUtcTime(catalogue.expires).c_str());
    return 0;
}

// Puts a file into the folder under its own name (if it is not there already) and lists it.
std::optional<ListedFile> Place(const std::string& folder, const std::string& source, const Bytes& bytes) {
    const std::string name = fs::path(source).filename().string();
    if (!IsSafeListedPath(name)) {
        return Fail(name + " is not a name a catalogue lists (letters, digits, \"._-+\")"), std::nullopt;
    }
    const std::string target = (fs::path(folder) / name).string();
    std::error_code code;
    if (!fs::equivalent(source, target, code)) {
        std::string reason;
        const auto existing = fs::exists(target, code) ? ReadFileBytes(target, UINT32_MAX, reason) : std::nullopt;
        if (existing && *existing != bytes) return Fail(target + " exists and is another file"), std::nullopt;
        if (!existing && !WriteFileBytes(target, bytes, reason)) {
            return Fail("cannot write " + target + ": " + reason), std::nullopt;
        }
    }
    Sha256Digest digest{};
    if (!Sha256Of(bytes.data(), bytes.size(), digest)) return Fail("the system's cryptography failed"), std::nullopt;
    return ListedFile{name, bytes.size(), HexText(digest.data(), digest.size())};
}

int Add(const Options& options) {
    const std::string* packagePath = options.One("--package");
    if (packagePath == nullptr) return MKIMAGE_EXIT_USAGE;
    auto catalogue = ReadCataloguePayload(options.folder);
    if (!catalogue) return MKIMAGE_EXIT_FAILED;
    std::string reason;
    const auto package = ReadFileBytes(*packagePath, UINT32_MAX, reason);
    if (!package) return Fail("cannot read " + *packagePath + ": " + reason);
    const std::string sigPath = SignaturePathFor(*packagePath);
    const auto signature = ReadFileBytes(sigPath, CATALOGUE_SIGNATURE_LIMIT, reason);
    if (!signature) return Fail("cannot read " + sigPath + " (a release is signed): " + reason);
    const auto parsed = ParseSignatureFile(signature->data(), signature->size(), reason);
    if (!parsed) return Fail(sigPath + " is not a signature: " + reason);
    Release release;
    release.version = parsed->attributes.version;
    const auto version = ParseFirmwareVersion(release.version);
    if (!version) {
        return Fail(sigPath + " states the version \"" + release.version +
                    "\"; a catalogue lists numbers separated by dots (sign with --version 2.4.1)");
    }
    release.parsedVersion = *version;
    release.channel = options.One("--channel") != nullptr ? *options.One("--channel") : std::string(DEFAULT_CHANNEL);
    if (!IsChannelName(release.channel)) return Fail("--channel must be 1 to 32 lowercase letters, digits and '-'");
    release.date = options.One("--date") != nullptr
                       ? *options.One("--date")
                       : FormatUtcTime(static_cast<int64_t>(parsed->attributes.signedAt)).substr(0, 10);
    if (!IsCalendarDate(release.date)) return Fail("--date must be a date like 2027-01-04");
    release.variants = parsed->attributes.variants.empty() ? std::vector<uint8_t>{0xFF} : parsed->attributes.variants;
    for (const Release& listed : catalogue->releases) {
        if (listed.channel == release.channel && CompareFirmwareVersions(listed.parsedVersion, *version) == 0) {
            return Fail("the catalogue lists " + release.version + " on \"" + release.channel + "\" already");
        }
    }
    const auto placedPackage = Place(options.folder, *packagePath, *package);
    const auto placedSignature = placedPackage ? Place(options.folder, sigPath, *signature) : std::nullopt;
    if (!placedSignature) return MKIMAGE_EXIT_FAILED;
    release.package = *placedPackage;
    release.signature = *placedSignature;
    std::printf("release %s on \"%s\", %s, for variants", release.version.c_str(), release.channel.c_str(),
                release.date.c_str());
    for (uint8_t variant : release.variants) std::printf(" %s", VariantName(variant).c_str());
    std::printf(": %s (%llu bytes)\n", release.package.path.c_str(),
                static_cast<unsigned long long>(release.package.length));
    catalogue->releases.push_back(std::move(release));
    return WriteNewCatalogue(options.folder, *catalogue, options);
}

int Renew(const Options& options) {
    auto catalogue = ReadCataloguePayload(options.folder);
    if (!catalogue) return MKIMAGE_EXIT_FAILED;
    return WriteNewCatalogue(options.folder, *catalogue, options);
}

// Signs what this key may sign: the newest root (as a key of it or of the root before it) and
// the catalogue (as one of the newest root's catalogue keys). Signatures already there stay.
int Sign(const Options& options) {
    const std::string* keyPath = options.One("--key");
    if (keyPath == nullptr) return MKIMAGE_EXIT_USAGE;
    const auto text = ReadText(*keyPath, KEY_FILE_LIMIT);
    if (!text) return MKIMAGE_EXIT_FAILED;
    std::string error;
    const auto key = ParsePrivateKeyFile(*text, error);
    if (!key) return Fail("cannot use the private key " + *keyPath + ": " + error);
    const std::string id = CatalogueKeyId(key->pair.publicKey);
    const uint64_t newest = NewestRoot(options.folder);
    if (newest == 0) return Fail(options.folder + " holds no 1.root.json (start it with `catalogue init`)");
    const auto root = ReadRootPayload(options.folder, newest);
    const auto previous = newest > 1 ? ReadRootPayload(options.folder, newest - 1) : std::optional<RootMetadata>();
    if (!root || (newest > 1 && !previous)) return MKIMAGE_EXIT_FAILED;
    const auto holds = [&](const Role& role) {
        return std::find(role.keyIds.begin(), role.keyIds.end(), id) != role.keyIds.end();
    };
    int signedCount = 0;
    const auto signFile = [&](const std::string& path, size_t limit, const RootMetadata& judge, const Role& role,
                              const char* what) {
        auto envelope = ReadEnvelope(path, limit);
        if (!envelope || !SignEnvelope(*envelope, key->pair)) return false;
        if (!WriteText(path, FormatEnvelope(*envelope))) return false;
        const uint32_t good = GoodSignatures(*envelope, judge, role);
        std::printf("%s: signed by \"%s\" as %s key; %u of the %u signatures it needs%s\n", path.c_str(),
                    key->name.c_str(), what, good, role.threshold, good >= role.threshold ? " (complete)" : "");
        ++signedCount;
        return true;
    };
    const std::string rootPath = RootPath(options.folder, newest);
    if (holds(root->root) && !signFile(rootPath, ROOT_FILE_LIMIT, *root, root->root, "a root")) {
        return MKIMAGE_EXIT_FAILED;
    }
    if (previous && holds(previous->root) &&
        !signFile(rootPath, ROOT_FILE_LIMIT, *previous, previous->root, "a previous root")) {
        return MKIMAGE_EXIT_FAILED;
    }
    if (holds(root->catalogue) &&
        !signFile(CataloguePath(options.folder), CATALOGUE_FILE_LIMIT, *root, root->catalogue, "a catalogue")) {
        return MKIMAGE_EXIT_FAILED;
    }
    if (signedCount == 0) return Fail("the key " + *keyPath + " holds no role in " + rootPath);
    return 0;
}

int RotateRoot(const Options& options) {
    const uint64_t newest = NewestRoot(options.folder);
    if (newest == 0) return Fail(options.folder + " holds no 1.root.json");
    const auto root = RootFromOptions(options, newest + 1);
    if (!root || !WriteText(RootPath(options.folder, newest + 1), Unsigned(ROOT_PAYLOAD_TYPE, FormatRoot(*root)))) {
        return MKIMAGE_EXIT_FAILED;
    }
    std::printf(
        "%s: root version %llu, unsigned; it needs %u signatures of version %llu's root keys and %u of its "
        "own\n",
        RootPath(options.folder, newest + 1).c_str(), static_cast<unsigned long long>(newest) + 1,
        ReadRootPayload(options.folder, newest)->root.threshold, static_cast<unsigned long long>(newest),
        root->root.threshold);
    return 0;
}

// As a client would: from a trusted root (1.root.json of the folder, or --root FILE), the
// newer roots, the catalogue, then every release's files and their package signatures.
int Verify(const Options& options) {
    const std::string rootPath =
        options.One("--root") != nullptr ? *options.One("--root") : RootPath(options.folder, 1);
    const auto rootText = ReadText(rootPath, ROOT_FILE_LIMIT);
    if (!rootText) return MKIMAGE_EXIT_FAILED;
    std::string error;
    const auto trusted = ReadTrustedRoot(*rootText, rootPath, error);
    if (!trusted) return Fail(error);
    const auto source = OpenFolderSource(options.folder);
    const Refresh refresh = RefreshCatalogue(*source, *trusted, {}, Now());
    if (!refresh.trusted) return Fail(refresh.refusal);
    std::vector<std::string> warnings;
    const auto policy = MakeSignaturePolicy(SystemTrustSources(), options.All("--trust-key"), false, error, warnings);
    for (const std::string& warning : warnings) std::fprintf(stderr, "tolvane-mkimage: %s\n", warning.c_str());
    if (!policy) return Fail(error);
    const CataloguePayload& catalogue = refresh.trusted->catalogue;
    std::printf("%s: root version %llu, catalogue version %llu, expires %s, %zu release%s\n", options.folder.c_str(),
                static_cast<unsigned long long>(refresh.state.rootVersion),
                static_cast<unsigned long long>(catalogue.version), FormatUtcTime(catalogue.expires).c_str(),
                catalogue.releases.size(), catalogue.releases.size() == 1 ? "" : "s");
    int status = 0;
    for (const Release& release : catalogue.releases) {
        std::string refusal;
        const auto package = FetchListedFile(*source, release.package, {}, refusal);
        const auto signature = package ? FetchListedFile(*source, release.signature, {}, refusal) : std::nullopt;
        std::string verdictText;
        if (signature) {
            SignatureInput input{SignatureInput::Read,
                                 source->Where(release.signature.path),
                                 {},
                                 std::vector<uint8_t>(signature->begin(), signature->end())};
            const SignatureVerdict verdict =
                JudgeSignature(reinterpret_cast<const uint8_t*>(package->data()), package->size(),
                               source->Where(release.package.path), input, *policy);
            if (verdict.state != SignatureState::Signed) {
                refusal = verdict.state == SignatureState::Refused ? verdict.cause : "the package is not signed";
            } else if (verdict.attributes.version != release.version) {
                refusal = release.package.path + " is signed as version " + verdict.attributes.version +
                          ", but listed as " + release.version;
            } else {
                verdictText = DescribeSignature(verdict);
            }
        }
        std::printf("  %s on \"%s\", %s, %s: %s\n", release.version.c_str(), release.channel.c_str(),
                    release.date.c_str(), release.package.path.c_str(),
                    refusal.empty() ? verdictText.c_str() : ("REFUSED: " + refusal).c_str());
        if (!refusal.empty()) status = MKIMAGE_EXIT_FAILED;
    }
    return status;
}

}  // namespace

int CatalogueCommand(const std::vector<std::string>& args) {
    if (args.empty()) return MKIMAGE_EXIT_USAGE;
    const std::string& command = args[0];
    const std::vector<std::string> rootOptions = {"--root-key",      "--root-threshold",
                                                  "--catalogue-key", "--catalogue-threshold",
                                                  "--expires",       "--catalogue-expires"};
    const std::vector<std::string> known =
        command == "init"          ? rootOptions
        : command == "rotate-root" ? rootOptions
        : command == "add"         ? std::vector<std::string>{"--package", "--channel", "--date", "--expires"}
        : command == "renew"       ? std::vector<std::string>{"--expires"}
        : command == "sign"        ? std::vector<std::string>{"--key"}
        : command == "verify"      ? std::vector<std::string>{"--root", "--trust-key"}
                                   : std::vector<std::string>{};
    if (known.empty()) return MKIMAGE_EXIT_USAGE;
    const auto options = ParseOptions(args, 1, known);
    if (!options) return MKIMAGE_EXIT_USAGE;
    if (command == "init") return Init(*options);
    if (command == "rotate-root") return RotateRoot(*options);
    if (command == "add") return Add(*options);
    if (command == "renew") return Renew(*options);
    if (command == "sign") return Sign(*options);
    return Verify(*options);
}

}  // namespace tolvane::tools

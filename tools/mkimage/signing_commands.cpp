#include "tools/mkimage/signing_commands.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "tools/file_bytes.h"
#include "tools/package_signing.h"
#include "update/signature/trust_store.h"

namespace tolvane::tools {

namespace {

constexpr uint64_t kPackageLimit = UINT32_MAX;

int Fail(const std::string& text) {
    std::fprintf(stderr, "tolvane-mkimage: %s\n", text.c_str());
    return MKIMAGE_EXIT_FAILED;
}

std::string VariantList(const std::vector<uint8_t>& variants) {
    if (variants.empty()) return "any device (an image, not a container)";
    std::string text;
    for (uint8_t variant : variants) {
        char item[8];
        std::snprintf(item, sizeof item, "0x%02X", variant);
        text += (text.empty() ? "" : ", ") + (variant == 0xFF ? std::string("any") : std::string(item));
    }
    return text;
}

// The signing time: SOURCE_DATE_EPOCH when a reproducible build sets it, otherwise now.
std::optional<uint64_t> SigningTime() {
    const char* fixed = std::getenv("SOURCE_DATE_EPOCH");
    if (fixed == nullptr || *fixed == '\0') return static_cast<uint64_t>(std::time(nullptr));
    uint64_t value = 0;
    for (const char* p = fixed; *p != '\0'; ++p) {
        if (!std::isdigit(static_cast<unsigned char>(*p)) || value > UINT64_MAX / 10) return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(*p - '0');
    }
    return value;
}

std::optional<PrivateKeyFile> ReadPrivateKey(const std::string& path) {
    std::string reason;
    const auto text = ReadSmallFile(path, KEY_FILE_LIMIT, reason);
    auto key = text ? ParsePrivateKeyFile(*text, reason) : std::nullopt;
    if (!key) Fail("cannot use the private key " + path + ": " + reason);
    return key;
}

}  // namespace

int KeyGenCommand(const std::vector<std::string>& args) {
    std::string name;
    std::string base;
    for (size_t i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == "--name") {
            name = args[i + 1];
        } else if (args[i] == "-o") {
            base = args[i + 1];
        } else {
            return MKIMAGE_EXIT_USAGE;
        }
    }
    if (args.size() % 2 != 0 || base.empty()) return MKIMAGE_EXIT_USAGE;
    if (!IsKeyName(name)) {
        return Fail("--name must be 1 to " + std::to_string(KEY_NAME_LIMIT) +
                    " printable ASCII characters, without leading or trailing spaces");
    }
    const std::string privatePath = base + ".key";
    const std::string publicPath = base + ".pub";
    std::error_code code;
    // symlink_status: a link planted at the public key's place, even one that leads nowhere.
    if (std::filesystem::exists(std::filesystem::symlink_status(publicPath, code))) {
        return Fail("will not replace " + publicPath);
    }
    const auto pair = GenerateP256KeyPair();
    if (!pair) return Fail("the system's cryptography could not make a key pair");
    std::string reason;
    if (!WriteNewPrivateFile(privatePath, FormatPrivateKeyFile({name, *pair}), reason)) {
        return Fail("cannot create " + privatePath + ": " + reason);
    }
    const std::string publicText = FormatPublicKeyFile({name, pair->publicKey, std::nullopt});
    if (!WriteNewPublicFile(publicPath, publicText, reason)) {
        std::filesystem::remove(privatePath, code);
        return Fail("cannot write " + publicPath + ": " + reason);
    }
    std::printf("key \"%s\", id %s\n  private: %s (keep it secret; only its owner may read it)\n  public:  %s\n",
                name.c_str(), KeyIdText(KeyIdOf(pair->publicKey)).c_str(), privatePath.c_str(), publicPath.c_str());
    return 0;
}

int SignCommand(const std::vector<std::string>& args) {
    std::string keyPath;
    std::string version;
    std::string packagePath;
    for (size_t i = 0; i < args.size(); ++i) {
        if ((args[i] == "--key" || args[i] == "--version") && i + 1 < args.size()) {
            (args[i] == "--key" ? keyPath : version) = args[i + 1];
            ++i;
        } else if (packagePath.empty() && args[i].rfind("--", 0) != 0) {
            packagePath = args[i];
        } else {
            return MKIMAGE_EXIT_USAGE;
        }
    }
    if (keyPath.empty() || packagePath.empty()) return MKIMAGE_EXIT_USAGE;
    const auto key = ReadPrivateKey(keyPath);
    if (!key) return MKIMAGE_EXIT_FAILED;
    std::string reason;
    const auto package = ReadFileBytes(packagePath, kPackageLimit, reason);
    if (!package) return Fail("cannot read " + packagePath + ": " + reason);
    const auto signedAt = SigningTime();
    if (!signedAt) return Fail("SOURCE_DATE_EPOCH is not a number of seconds");
    const auto signature = SignPackage(*package, *key, version, *signedAt, reason);
    if (!signature) return Fail("cannot sign " + packagePath + ": " + reason);
    const std::string signaturePath = SignaturePathFor(packagePath);
    if (!ReplaceWithNewFile(signaturePath, std::string(signature->begin(), signature->end()), reason)) {
        return Fail("cannot write " + signaturePath + ": " + reason);
    }
    std::printf("%s: signed by \"%s\" (key %s), version %s, for %s, %s\n", signaturePath.c_str(), key->name.c_str(),
                KeyIdText(KeyIdOf(key->pair.publicKey)).c_str(), version.empty() ? "(none given)" : version.c_str(),
                VariantList(PackageVariants(*package)).c_str(), SigningDate(*signedAt).c_str());
    return 0;
}

int VerifyCommand(const std::vector<std::string>& args) {
    std::vector<std::string> keyFiles;
    std::string packagePath;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--trust-key" && i + 1 < args.size()) {
            keyFiles.push_back(args[++i]);
        } else if (packagePath.empty() && args[i].rfind("--", 0) != 0) {
            packagePath = args[i];
        } else {
            return MKIMAGE_EXIT_USAGE;
        }
    }
    if (packagePath.empty()) return MKIMAGE_EXIT_USAGE;
    std::string error;
    std::vector<std::string> warnings;
    const auto policy = MakeSignaturePolicy(SystemTrustSources(), keyFiles, false, error, warnings);
    for (const std::string& warning : warnings) std::fprintf(stderr, "tolvane-mkimage: %s\n", warning.c_str());
    if (!policy) return Fail(error);
    const auto package = ReadFileBytes(packagePath, kPackageLimit, error);
    if (!package) return Fail("cannot read " + packagePath + ": " + error);
    const SignatureInput signature = ReadSignatureBeside(packagePath);
    if (signature.kind == SignatureInput::Absent) {
        return Fail(packagePath + " is not signed: there is no " + signature.path);
    }
    const SignatureVerdict verdict = JudgeSignature(package->data(), package->size(), packagePath, signature, *policy);
    if (verdict.state != SignatureState::Signed) return Fail(verdict.cause);
    std::printf("%s: %s, for %s\n", packagePath.c_str(), DescribeSignature(verdict).c_str(),
                VariantList(verdict.attributes.variants).c_str());
    return 0;
}

}  // namespace tolvane::tools

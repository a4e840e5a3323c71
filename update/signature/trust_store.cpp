#include "update/signature/trust_store.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace tolvane {

namespace fs = std::filesystem;

std::string SignaturePathFor(const std::string& packagePath) { return packagePath + ".sig"; }

SignatureInput ReadSignatureBeside(const std::string& packagePath) {
    SignatureInput input;
    input.path = SignaturePathFor(packagePath);
    std::error_code code;
    // A link that leads nowhere is there, and cannot be read: not the same as no signature.
    const auto status = fs::symlink_status(input.path, code);
    if (status.type() == fs::file_type::not_found) return input;
    // One byte more than any signature file is read, so a larger file shows as one.
    auto text = ReadSmallFile(input.path, SIGNATURE_FILE_LIMIT + 1, input.error);
    if (!text) {
        input.kind = SignatureInput::Unreadable;
        return input;
    }
    input.kind = SignatureInput::Read;
    input.bytes.assign(text->begin(), text->end());
    return input;
}

std::optional<TrustedKey> ReadKeyFile(const std::string& path, std::string& error, FileOwner owner) {
    std::string reason;
    const auto text = ReadSmallFile(path, KEY_FILE_LIMIT, reason, owner);
    const auto file = text ? ParsePublicKeyFile(*text, reason) : std::nullopt;
    if (!file) {
        error = path + ": " + reason;
        return std::nullopt;
    }
    TrustedKey key;
    key.name = file->name;
    key.key = file->key;
    key.id = KeyIdOf(file->key);
    key.revoked = file->revoked;
    key.source = path;
    return key;
}

AdminPolicy ParseAdminPolicy(std::string_view text, const std::string& place) {
    AdminPolicy policy;
    policy.place = place;
    size_t lineNumber = 0;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string line(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++lineNumber;
        line.erase(std::remove_if(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; }),
                   line.end());
        if (line.empty() || line.front() == '#') continue;
        // The release catalogue's own keys (update/catalogue/catalogue_policy.h reads them).
        const std::string key = line.substr(0, line.find('='));
        if (line.find('=') != std::string::npos &&
            (key == "catalogue" || key == "channel" || key == "minimum-version" || key == "require-catalogue")) {
            continue;
        }
        if (line == "require-signature=yes") {
            policy.requireSignature = true;
        } else if (line != "require-signature=no") {
            policy.requireSignature = true;
            if (policy.warning.empty()) {
                policy.warning = place + ": line " + std::to_string(lineNumber) +
                                 " is not understood; signatures are required until it is mended";
            }
        }
    }
    return policy;
}

AdminPolicy ReadPolicyFile(const std::string& path) {
    AdminPolicy policy;
    policy.place = path;
    std::error_code code;
    const auto status = fs::symlink_status(path, code);
    if (status.type() == fs::file_type::not_found) return policy;
    std::string error;
    const auto text = ReadSmallFile(path, POLICY_FILE_LIMIT, error);
    if (!text) {
        policy.requireSignature = true;
        policy.warning = path + " cannot be read (" + error + "); signatures are required";
        return policy;
    }
    return ParseAdminPolicy(*text, path);
}

std::optional<SignaturePolicy> MakeSignaturePolicy(const TrustSources& sources,
                                                   const std::vector<std::string>& userKeyFiles, bool userRequires,
                                                   std::string& error, std::vector<std::string>& warnings) {
    SignaturePolicy policy;
    std::error_code code;
    std::vector<fs::path> installed;
    if (!sources.keysWarning.empty()) warnings.push_back(sources.keysWarning);
    std::string folderError;
    const bool folderCounts = !sources.keysFolder.empty() && (sources.keysOwner == FileOwner::Anyone ||
                                                              IsMachineFolder(sources.keysFolder, folderError));
    if (!sources.keysFolder.empty() && !folderCounts && fs::exists(fs::symlink_status(sources.keysFolder, code))) {
        warnings.push_back("the installed keys are passed over: " + folderError);
    }
    if (folderCounts) {
        for (fs::directory_iterator it(sources.keysFolder, code), end; !code && it != end; it.increment(code)) {
            if (it->path().extension() == ".pub") installed.push_back(it->path());
        }
    }
    std::sort(installed.begin(), installed.end());
    for (const fs::path& path : installed) {
        std::string reason;
        auto key = ReadKeyFile(path.string(), reason, sources.keysOwner);
        if (key) {
            policy.Add(std::move(*key));
        } else {
            warnings.push_back("an installed key is passed over: " + reason);
        }
    }
    if (!sources.admin.warning.empty()) warnings.push_back(sources.admin.warning);
    // Where the administrator requires signatures, they are the maker's: a key of the person's
    // own would let anyone sign anything.
    if (sources.admin.requireSignature && !userKeyFiles.empty()) {
        error = "the administrator's policy (" + sources.admin.place +
                ") requires signatures by the installed keys; --trust-key cannot add " + userKeyFiles.front();
        return std::nullopt;
    }
    for (const std::string& path : userKeyFiles) {
        auto key = ReadKeyFile(path, error);
        if (!key) return std::nullopt;
        policy.Add(std::move(*key));
    }
    if (sources.admin.requireSignature) {
        policy.requireSignature = true;
        policy.requiredBy = "the administrator's policy (" + sources.admin.place + ")";
    } else if (userRequires) {
        policy.requireSignature = true;
        policy.requiredBy = "--require-signature";
    }
    return policy;
}

}  // namespace tolvane

// The installed keys and the administrator's policy on Linux.
#include <filesystem>
#include <system_error>

#include "update/signature/trust_store.h"

namespace tolvane {

namespace {

constexpr const char* kPolicyFile = "/etc/tolvane/policy";
constexpr size_t kPolicyLimit = 64 * 1024;

}  // namespace

TrustSources SystemTrustSources() {
    namespace fs = std::filesystem;
    TrustSources sources;
    std::error_code code;
    // PREFIX/bin/program -> PREFIX/share/tolvane/keys: /usr/share/tolvane/keys when installed.
    const fs::path self = fs::read_symlink("/proc/self/exe", code);
    if (!code) sources.keysFolder = (self.parent_path().parent_path() / "share" / "tolvane" / "keys").string();
    sources.admin.place = kPolicyFile;
    if (fs::status(kPolicyFile, code).type() == fs::file_type::not_found) return sources;
    std::string error;
    const auto text = ReadSmallFile(kPolicyFile, kPolicyLimit, error);
    if (!text) {
        sources.admin.requireSignature = true;
        sources.admin.warning = std::string(kPolicyFile) + " cannot be read (" + error + "); signatures are required";
        return sources;
    }
    sources.admin = ParseAdminPolicy(*text, kPolicyFile);
    return sources;
}

}  // namespace tolvane

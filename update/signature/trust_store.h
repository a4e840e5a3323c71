// Where the signature rule's inputs come from: the signature file beside a package, the key
// files, the keys installed with the programs and the administrator's policy.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/signature/bounded_file.h"
#include "update/signature/package_signature.h"

namespace tolvane {

// The signature file for a package: PATH.sig. Absent when there is no such file.
std::string SignaturePathFor(const std::string& packagePath);
SignatureInput ReadSignatureBeside(const std::string& packagePath);

// A public key file as a trusted key; nothing, with "PATH: reason" in `error`. `owner`:
// FileOwner::Machine for an installed key.
std::optional<TrustedKey> ReadKeyFile(const std::string& path, std::string& error, FileOwner owner = FileOwner::Anyone);

inline constexpr size_t POLICY_FILE_LIMIT = 64 * 1024;  // larger is not a policy file

struct AdminPolicy {
    bool requireSignature = false;
    std::string place;    // where it is set, for messages: the file or the registry value
    std::string warning;  // a policy that could not be read whole (it then requires signatures)
};

// The policy file's text: "require-signature = yes" (or "no"); '#' starts a comment line.
// Anything this program does not understand makes it require signatures: a policy an
// administrator wrote must never be read as weaker than meant.
AdminPolicy ParseAdminPolicy(std::string_view text, const std::string& place);

// The policy file at `path`: none where nothing is there; anything that is there but cannot be
// read whole (a dangling link, a folder, an unreadable file) requires signatures.
AdminPolicy ReadPolicyFile(const std::string& path);

// What a program trusts before its own options: the keys folder and the administrator's policy.
struct TrustSources {
    std::string keysFolder;  // every *.pub file in it
    // Who must own the folder and its key files for them to count. The installed programs'
    // folder is the machine's; a test may hand a folder of its own (FileOwner::Anyone).
    FileOwner keysOwner = FileOwner::Machine;
    std::string keysWarning;  // why the machine's keys folder is not used, when it is not
    AdminPolicy admin;
};

// The installed keys folder and the machine's policy, fixed when the programs are built and
// installed, never found from where the running program is (a copy a person brings would
// bring its own keys). On Linux: PREFIX/share/tolvane/keys for the install prefix the programs
// were built for (/usr/share/tolvane/keys for the Debian package) and the file
// /etc/tolvane/policy. On Windows: the folder named by HKLM\SOFTWARE\Policies\Tolvane\KeysFolder,
// else the keys folder of the installation for all users (its HKLM uninstall entry's
// InstallLocation), and the machine-wide value HKLM\SOFTWARE\Policies\Tolvane\RequireSignature
// (a DWORD, 1 requires). A per-user installation's keys never count.
TrustSources SystemTrustSources();

// The policy for a run: the installed keys, then the keys the person names (--trust-key),
// signatures required by the person or the administrator. Nothing, with the reason, when a
// named key file cannot be used, or when the administrator requires signatures (then only the
// installed keys count). Installed key files that cannot be read are passed over
// (no trust is gained from them) and said in `warnings`.
std::optional<SignaturePolicy> MakeSignaturePolicy(const TrustSources& sources,
                                                   const std::vector<std::string>& userKeyFiles, bool userRequires,
                                                   std::string& error, std::vector<std::string>& warnings);

}  // namespace tolvane

// Where the signature rule's inputs come from: the signature file beside a package, the key
// files, the keys installed with the programs and the administrator's policy.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/signature/package_signature.h"

namespace tolvane {

// The signature file for a package: PATH.sig. Absent when there is no such file.
std::string SignaturePathFor(const std::string& packagePath);
SignatureInput ReadSignatureBeside(const std::string& packagePath);

// Reads a whole file of at most `limit` bytes; nothing, with the reason, otherwise.
std::optional<std::string> ReadSmallFile(const std::string& path, size_t limit, std::string& error);

// A public key file as a trusted key; nothing, with "PATH: reason" in `error`.
std::optional<TrustedKey> ReadKeyFile(const std::string& path, std::string& error);

struct AdminPolicy {
    bool requireSignature = false;
    std::string place;    // where it is set, for messages: the file or the registry value
    std::string warning;  // a policy that could not be read whole (it then requires signatures)
};

// The policy file's text: "require-signature = yes" (or "no"); '#' starts a comment line.
// Anything this program does not understand makes it require signatures: a policy an
// administrator wrote must never be read as weaker than meant.
AdminPolicy ParseAdminPolicy(std::string_view text, const std::string& place);

// What a program trusts before its own options: the keys folder and the administrator's policy.
struct TrustSources {
    std::string keysFolder;  // every *.pub file in it
    AdminPolicy admin;
};

// The installed keys folder and the machine's policy. On Linux: the folder share/tolvane/keys
// beside the program's bin folder (/usr/share/tolvane/keys when installed) and the file
// /etc/tolvane/policy. On Windows: the folder keys beside the program and the machine-wide
// registry value HKLM\SOFTWARE\Policies\Tolvane\RequireSignature (a DWORD, 1 requires).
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

// The package's signature, judged once before any port is looked up or opened: the keys this
// run trusts (installed, named with --trust-key), whether a signature is required (by
// --require-signature or the administrator), and the verdict on the package as it was read.
// Every port's worker judges the same bytes and signature file again by the same rule before
// it asks its device to begin.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/flash_arguments.h"
#include "cli/station/station_events.h"
#include "update/firmware_package.h"
#include "update/signature/package_signature.h"
#include "update/update_result.h"

namespace tolvane::cli {

struct PackageTrust {
    std::optional<SignaturePolicy> policy;  // nothing: a named key cannot be used (`error`)
    std::string error;
    std::vector<std::string> warnings;  // installed keys passed over, a policy not understood
    SignatureVerdict verdict;
    // The package as read, with its signature file and this verdict: what every unit is sent.
    std::shared_ptr<const FirmwarePackage> package;
};

PackageTrust CheckPackageTrust(const FlashArguments& arguments, const FirmwarePackage& package);

// The note for people about an accepted package's signature (standard error).
std::string SignatureNote(const SignatureVerdict& verdict, const std::string& file);

// The record's view of an accepted signature: nothing for an unsigned package.
std::optional<SignatureFacts> SignatureFactsOf(const SignatureVerdict& verdict);

}  // namespace tolvane::cli

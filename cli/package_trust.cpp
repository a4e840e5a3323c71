#include "cli/package_trust.h"

#include "update/load_image.h"
#include "update/signature/trust_store.h"

namespace tolvane::cli {

PackageTrust CheckPackageTrust(const FlashArguments& arguments) {
    PackageTrust trust;
    trust.policy = MakeSignaturePolicy(SystemTrustSources(), arguments.trustKeys, arguments.requireSignature,
                                       trust.error, trust.warnings);
    if (!trust.policy) return trust;
    UpdatePackage package;
    trust.loaded = LoadImage(arguments.firmware, package);
    if (trust.loaded != UPDATE_SUCCESS) return trust;
    trust.verdict = JudgeSignature(package.data.get(), package.size, arguments.firmware,
                                   ReadSignatureBeside(arguments.firmware), *trust.policy);
    return trust;
}

std::string SignatureNote(const SignatureVerdict& verdict, const std::string& file) {
    if (verdict.state == SignatureState::Signed) return file + ": " + DescribeSignature(verdict);
    return "note: " + file + " is not signed (there is no " + file +
           ".sig); --require-signature refuses unsigned packages";
}

std::optional<SignatureFacts> SignatureFactsOf(const SignatureVerdict& verdict) {
    if (verdict.state != SignatureState::Signed) return std::nullopt;
    return SignatureFacts{verdict.signer, verdict.keyId, verdict.attributes.version, verdict.attributes.variants,
                          SigningDate(verdict.attributes.signedAt)};
}

}  // namespace tolvane::cli

#include "cli/package_trust.h"

#include "update/signature/trust_store.h"

namespace tolvane::cli {

PackageTrust CheckPackageTrust(const FlashArguments& arguments, const FirmwarePackage& package) {
    PackageTrust trust;
    trust.policy = MakeSignaturePolicy(SystemTrustSources(), arguments.trustKeys, arguments.requireSignature,
                                       trust.error, trust.warnings);
    if (!trust.policy) return trust;
    trust.package = std::make_shared<const FirmwarePackage>(
        package.Judged(ReadSignatureBeside(package.SourceName()), *trust.policy));
    trust.verdict = *trust.package->Signature();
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

// The catalogue's policy on Linux: lines of /etc/tolvane/policy, beside require-signature.
#include "update/catalogue/catalogue_policy.h"
#include "update/signature/trust_store.h"

namespace tolvane::catalogue {

CataloguePolicy SystemCataloguePolicy() {
    constexpr const char* kPolicyFile = "/etc/tolvane/policy";
    std::string error;
    const auto text = ReadSmallFile(kPolicyFile, 64 * 1024, error);
    if (!text) {
        CataloguePolicy none;
        none.place = kPolicyFile;
        // A policy that exists but cannot be read requires a catalogue, as it requires signatures.
        if (error != "no such file") {
            none.requireCatalogue = true;
            none.warning = std::string(kPolicyFile) + " cannot be read (" + error + "); a catalogue is required";
        }
        return none;
    }
    return ParseCataloguePolicy(*text, kPolicyFile);
}

}  // namespace tolvane::catalogue

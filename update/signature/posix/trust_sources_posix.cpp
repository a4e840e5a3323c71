// The installed keys and the administrator's policy on Linux: both at places fixed when the
// programs are built for their install prefix.
#include "update/signature/trust_store.h"

#ifndef TOLVANE_INSTALLED_KEYS
#error "TOLVANE_INSTALLED_KEYS: the keys folder of the install prefix, set by the build"
#endif

namespace tolvane {

namespace {

constexpr const char* kPolicyFile = "/etc/tolvane/policy";

}  // namespace

TrustSources SystemTrustSources() {
    TrustSources sources;
    sources.keysFolder = TOLVANE_INSTALLED_KEYS;
    sources.keysOwner = FileOwner::Machine;
    sources.admin = ReadPolicyFile(kPolicyFile);
    return sources;
}

}  // namespace tolvane

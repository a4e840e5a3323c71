// Which release a device gets: the newest on the channel that holds the device's variant, never
// older than the newest this computer has installed from the catalogue for that variant, nor
// than the administrator's minimum-version. A person may ask for an older one by name
// (--allow-older lifts this computer's floor, never the administrator's); a station may pin a
// version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "update/catalogue/catalogue_payload.h"
#include "update/catalogue/catalogue_state.h"
#include "update/firmware_package.h"  // VariantName

namespace tolvane::catalogue {

struct ChoiceRules {
    std::string channel{DEFAULT_CHANNEL};
    std::string pin;             // a version to take instead of the newest (empty: the newest)
    std::string minimumVersion;  // the administrator's floor (empty: none)
    std::string minimumPlace;    // where it is set, for messages
    bool allowOlder = false;
};

struct Choice {
    const Release* release = nullptr;  // into the catalogue given
    std::string why;                   // why this one, for `releases`
    std::string refusal;               // why none
};

Choice ChooseRelease(const CataloguePayload& catalogue, uint8_t variant, const CatalogueState& state,
                     const ChoiceRules& rules);

// Every variant the catalogue's releases name, in order.
std::vector<uint8_t> ListedVariants(const CataloguePayload& catalogue);

}  // namespace tolvane::catalogue

#include "update/catalogue/release_choice.h"

#include <algorithm>
#include <cstdio>
#include <set>

namespace tolvane::catalogue {

std::vector<uint8_t> ListedVariants(const CataloguePayload& catalogue) {
    std::set<uint8_t> variants;
    for (const Release& release : catalogue.releases) variants.insert(release.variants.begin(), release.variants.end());
    return {variants.begin(), variants.end()};
}

Choice ChooseRelease(const CataloguePayload& catalogue, uint8_t variant, const CatalogueState& state,
                     const ChoiceRules& rules) {
    Choice choice;
    const std::string device = "this device (variant " + VariantName(variant) + ")";
    const Release* newest = nullptr;
    const Release* pinned = nullptr;
    const auto pin = ParseFirmwareVersion(rules.pin);
    for (const Release& release : catalogue.releases) {
        if (release.channel != rules.channel || !release.Holds(variant)) continue;
        if (newest == nullptr || CompareFirmwareVersions(release.parsedVersion, newest->parsedVersion) > 0) {
            newest = &release;
        }
        if (pin && CompareFirmwareVersions(release.parsedVersion, *pin) == 0) pinned = &release;
    }
    if (newest == nullptr) {
        choice.refusal = "the catalogue lists no release on the channel \"" + rules.channel + "\" for " + device +
                         ": no firmware meant for another device is put on it";
        return choice;
    }
    if (!rules.pin.empty() && pinned == nullptr) {
        choice.refusal =
            "the catalogue lists no release " + rules.pin + " on the channel \"" + rules.channel + "\" for " + device;
        return choice;
    }
    const Release* chosen = pinned != nullptr ? pinned : newest;
    choice.why = pinned != nullptr ? "pinned to " + rules.pin : "the newest on \"" + rules.channel + "\"";
    const auto installed = state.installed.find(variant);
    if (installed != state.installed.end()) {
        const auto floor = ParseFirmwareVersion(installed->second);
        if (floor && CompareFirmwareVersions(chosen->parsedVersion, *floor) < 0) {
            if (!rules.allowOlder) {
                choice.refusal = "release " + chosen->version + " for " + device + " is older than " +
                                 installed->second +
                                 ", which this computer has already installed from the catalogue: someone may be "
                                 "rolling devices back to older firmware (--allow-older takes it if you mean it)";
                return choice;
            }
            choice.why += ", older than " + installed->second + " as --allow-older asks";
        }
    }
    if (!rules.minimumVersion.empty()) {
        const auto minimum = ParseFirmwareVersion(rules.minimumVersion);
        if (!minimum || CompareFirmwareVersions(chosen->parsedVersion, *minimum) < 0) {
            choice.refusal = "release " + chosen->version + " for " + device + " is older than " +
                             rules.minimumVersion + ", the oldest the administrator allows (minimum-version in " +
                             rules.minimumPlace + ")";
            return choice;
        }
    }
    choice.release = chosen;
    return choice;
}

}  // namespace tolvane::catalogue

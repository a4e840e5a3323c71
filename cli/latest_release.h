// tolvane-flash --latest and `tolvane-flash releases`: the release for each device comes from
// the signed release catalogue. Before any port is opened the catalogue is refreshed and checked
// (update/catalogue/catalogue_client.h); then each port's device is asked its variant (identify
// only, no stage), the release is chosen per variant, and its package is fetched once into the
// package cache (or found there) and checked against the listing. The update then runs on the
// cached package exactly as on a named FILE, signature check included.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/flash_arguments.h"
#include "cli/station/station.h"
#include "cli/station/station_watch.h"
#include "cli/station/station_events.h"
#include "update/catalogue/catalogue_state.h"
#include "update/firmware_package.h"

namespace tolvane::cli {

struct LatestRelease {
    std::string version;
    std::string channel;
    uint64_t catalogueVersion = 0;
    std::string location;        // the catalogue's folder or URL
    std::set<uint8_t> variants;  // of the devices it goes to
    uint64_t listedLength = 0;   // the package as the catalogue lists it
    std::string listedSha256;
    std::string stateFolder;
    catalogue::CatalogueState state;
};

// For --latest: chooses the targets (as for a FILE), refreshes the catalogue, identifies each
// target's device, chooses and fetches the release, and sets `arguments.firmware` to the
// cached package. The exit status when the run ends here (a refusal touches no device beyond
// the identify request; a catalogue refused touches none at all).
std::optional<int> ResolveLatestRelease(FlashArguments& arguments, PortNaming naming, FILE* human,
                                        std::vector<Target>& targets, LatestRelease& latest);

// For --latest, on the package as read once from the cache (the bytes every unit is sent): the
// run ends unless its length and SHA-256 are those the catalogue lists for the release.
std::optional<int> RefuseUnlistedRelease(const FlashArguments& arguments, FILE* human, const LatestRelease& latest,
                                         const FirmwarePackage& package);

// After every unit passed: this release is the newest installed from the catalogue for its
// variants, so no later run goes back below it without --allow-older.
void RecordLatestInstalled(const LatestRelease& latest);

// For a FILE under the administrator's require-catalogue: the run ends unless a valid catalogue
// lists the package's bytes as read (by their SHA-256 and length). Nothing when there is no such policy or the file is listed.
std::optional<int> RefuseUnlistedPackage(const FlashArguments& arguments, FILE* human, const FirmwarePackage& package);

// `tolvane-flash releases`: per variant the catalogue lists, its releases on the channel and
// which one this computer would choose, and why.
int ListReleases(const FlashArguments& arguments);

// --watch --latest: the catalogue refreshed once at the start; then, for each device plugged
// in, its variant asked and the release for that variant chosen and fetched once, and kept for
// every later device of the same variant: the package is read from the cache once per variant,
// compared with the listing on those bytes, judged, and every unit of the variant is sent it.
class LatestForWatch {
public:
    LatestForWatch();
    ~LatestForWatch();
    // The exit status when the run ends here (the catalogue refused, bad options).
    std::optional<int> Open(const FlashArguments& arguments, FILE* human);
    // The package for the device on `comNumber`; nothing, with the refusal, when it gets none.
    std::optional<UnitPackage> FirmwareFor(const std::string& given, int comNumber, std::string& refusal);
    // The device on `comNumber` was updated: its release is recorded as installed.
    void Passed(int comNumber);
    std::string Location() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// The record's view of the release (the JSON start line).
ReleaseFacts ReleaseFactsOf(const LatestRelease& latest);

}  // namespace tolvane::cli

// The administrator's word on catalogues, in the same policy as signatures (/etc/tolvane/policy
// on Linux, HKLM\SOFTWARE\Policies\Tolvane on Windows):
//
//   catalogue = https://updates.example.com/probe/   where releases come from
//   channel = stable                                 the channel every user gets
//   minimum-version = 2.4.0                          never an older release, not even by name
//   require-catalogue = yes                          only releases of a valid catalogue are flashed
//
// A value this program does not understand makes the policy as strict as it can be read: a
// channel or minimum-version that is not valid refuses every release from the catalogue, and a
// require-catalogue other than yes or no requires it.
#pragma once

#include <string>
#include <string_view>

namespace tolvane::catalogue {

struct CataloguePolicy {
    std::string location;
    std::string channel;
    std::string minimumVersion;
    bool requireCatalogue = false;
    std::string place;    // where it is set, for messages
    std::string warning;  // a line not understood
};

CataloguePolicy ParseCataloguePolicy(std::string_view text, const std::string& place);

// The machine's policy (empty when none is set).
CataloguePolicy SystemCataloguePolicy();

}  // namespace tolvane::catalogue

// The page's "Update to the latest firmware": the release catalogue the site carries (a
// `catalogue/` folder beside the page, the trusted root among the site's files) checked with the
// native programs' own catalogue client, in the same order, over the browser's fetch. Then the
// device on the chosen port is asked who it is (an identify request alone), the release is
// chosen for its variant, its package and .sig are fetched and checked against the listing, and
// only then is the run staged as if the person had chosen those files. A refusal at any step
// ends there: no begin is ever sent for it.
#pragma once

#include <cstdint>
#include <string>

#include "update/catalogue/catalogue_source.h"
#include "update/clock.h"
#include "web/core/page_port.h"

namespace tolvane::web {

// The site's catalogue folder, fetched by the core worker's script from the page's own origin.
class PageCatalogueSource final : public catalogue::CatalogueSource {
public:
    catalogue::Fetched Fetch(const std::string& path, uint64_t limit,
                             const catalogue::FetchProgress& progress) override;
    std::string Where(const std::string& path) const override;
};

// Answers the page's "latest" question, if one came, between the worker's passes (on the
// worker's own stack: fetch, WebCrypto and the port all suspend it).
void AnswerLatest(PagePort& port, Clock& clock);

}  // namespace tolvane::web

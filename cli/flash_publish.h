// --publish: the flasher's options for sending its records to a broker, their checks, and the
// publisher they start (cli/station/publisher.h; docs/factory.md).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cli/flash_arguments.h"
#include "cli/station/file_digest.h"
#include "cli/station/publisher.h"

namespace CLI {
class App;
}  // namespace CLI

namespace tolvane::cli {

// Exit status when the credentials file or the certificate authority cannot be used (EX_CONFIG).
inline constexpr int EXIT_PUBLISH_CONFIG = 78;

void AddPublishOptions(CLI::App& app, PublishOptions& into);

// With --publish: an address that is not one, a CA without mqtts://, a station name
// that is not one topic level, no outbox (neither --log nor --publish-outbox). The reason never
// repeats the address.
bool CheckPublishOptions(const FlashArguments& arguments, std::string& error);

// With --publish, or an address in the administrator's publishing policy (publish_policy.h;
// the command line's options come first): the publisher, started before any device is touched. The exit status when it
// cannot start: EXIT_USAGE for a host name that is no station name, EXIT_PUBLISH_CONFIG for the
// credentials file or the CA, EXIT_RECORD_FAILED for the outbox.
std::optional<int> StartPublishing(const FlashArguments& given, const FileDigest& digest,
                                   std::unique_ptr<Publisher>& publisher);

}  // namespace tolvane::cli

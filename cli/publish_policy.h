// The administrator's publishing policy: a file that makes every flasher on the machine publish
// its records (docs/factory.md), without the line controller passing --publish.
#pragma once

#include <optional>
#include <string>

#include "cli/flash_arguments.h"

namespace tolvane::cli {

// Where the policy is unless --publish-policy names another file.
inline constexpr const char* PUBLISH_POLICY_PATH = "/etc/tolvane/publish";

// The file's text: "publish = URL", "publish-ca = FILE", "publish-credentials = FILE",
// "publish-outbox = FILE" and "station = NAME" on lines of their own; '#' starts a comment
// line. Nothing, with the reason (naming the line's number) in `error`, for any other line.
std::optional<PublishOptions> ParsePublishPolicy(const std::string& text, std::string& error);

// The command line's publishing options with the policy's where the command line gives none.
PublishOptions WithPolicy(const PublishOptions& given, const PublishOptions& policy);

}  // namespace tolvane::cli

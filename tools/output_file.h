// The file a tool's -o names, written without going through a link planted there.
#pragma once

#include <string>

#include "update/device/image_format.h"

namespace tolvane::tools {

// Puts `bytes` at `path`. A file, a link or nothing at `path` is replaced by a new file
// (written beside it and renamed into place, ReplaceWithNewFile), so a link is replaced, never
// written through, and a reader sees the old file or the new one whole. A stream is written
// into as it is: a pipe, a terminal or a device such as /dev/null, and the system's names for
// what the caller holds open (/dev/stdout, /dev/fd/N). False, with the reason, otherwise.
bool WriteOutputFile(const std::string& path, const Bytes& bytes, std::string& reason);

}  // namespace tolvane::tools

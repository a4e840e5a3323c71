// Whole files in and out of memory for the tools, with the system's reason when that fails.
// Nothing here throws for a file that is missing, a directory, unreadable or unwritable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "update/device/image_format.h"

namespace tolvane::tools {

// The bytes of the file at `path`. Nothing, with the reason in `reason` ("No such file or
// directory", "Is a directory", "larger than N bytes", ...), when it cannot be read whole.
std::optional<Bytes> ReadFileBytes(const std::string& path, uint64_t limit, std::string& reason);

// Replaces the file at `path` with `bytes`. False, with the reason in `reason`, when the file
// cannot be created or not every byte reached it.
bool WriteFileBytes(const std::string& path, const Bytes& bytes, std::string& reason);

}  // namespace tolvane::tools

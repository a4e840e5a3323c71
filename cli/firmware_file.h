// The flasher's first look at the firmware file, before any port is looked up or opened.
#pragma once

#include <optional>
#include <string>

namespace tolvane::cli {

// Why the file at `path` cannot be read at all, in the system's words ("No such file or
// directory", "Is a directory", "Permission denied", ...); nothing when its first byte (if it
// has one) can be read. An empty or short file passes: whether it holds a usable image is
// the worker's to judge once the device has identified itself.
std::optional<std::string> FirmwareFileUnreadable(const std::string& path);

}  // namespace tolvane::cli

// Opening a file the tools read whole: a regular file only, opened without blocking, so a
// FIFO or a device put in its place (/dev/zero, a pipe) is refused at once rather than read
// for ever or waited on. One implementation per system.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace tolvane::tools {

// The file at `path`, open for reading from its start; nullptr, with the reason ("No such
// file or directory", "Is a directory", "not a regular file", "larger than N bytes"),
// otherwise. The caller closes it.
FILE* OpenRegularFile(const std::string& path, uint64_t limit, std::string& reason);

}  // namespace tolvane::tools

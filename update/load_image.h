// Reads a firmware package file whole into memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "update/package.h"
#include "update/update_result.h"

namespace tolvane {

// Reads the file at `path` into `package`. Returns UPDATE_SUCCESS, UPDATE_ERR_FILE_SYSTEM
// (cannot be opened; not read whole; changed size while it was read) or UPDATE_ERR_MEMORY
// (no buffer of the file's size; a file of 4 GiB or more, whose size no image can hold).
// On failure `package` is left empty.
UpdateResult LoadImage(const std::string& path, UpdatePackage& package);

// Copies `size` bytes already in memory (a file the page was handed) into `package`, with the
// same rules: UPDATE_ERR_MEMORY for 4 GiB or more or no buffer. On failure `package` is empty.
UpdateResult CopyImage(const uint8_t* bytes, size_t size, UpdatePackage& package);

}  // namespace tolvane

// The worker's own copy of a package's bytes, which section selection then cuts in place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "update/package.h"
#include "update/update_result.h"

namespace tolvane {

// Copies `size` bytes into `package`: UPDATE_ERR_MEMORY for 4 GiB or more or no buffer. On
// failure `package` is empty.
UpdateResult CopyImage(const uint8_t* bytes, size_t size, UpdatePackage& package);

}  // namespace tolvane

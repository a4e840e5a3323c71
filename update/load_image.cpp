#include "update/load_image.h"

#include <cstring>
#include <limits>
#include <new>

namespace tolvane {

UpdateResult CopyImage(const uint8_t* bytes, size_t size, UpdatePackage& package) {
    package.Release();
    if (uint64_t{size} > std::numeric_limits<uint32_t>::max()) return UPDATE_ERR_MEMORY;
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size == 0 ? 1 : size]);
    if (!buffer) return UPDATE_ERR_MEMORY;
    if (size != 0) std::memcpy(buffer.get(), bytes, size);
    package.data = std::move(buffer);
    package.size = static_cast<uint32_t>(size);
    return UPDATE_SUCCESS;
}

}  // namespace tolvane

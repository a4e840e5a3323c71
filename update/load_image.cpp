#include "update/load_image.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <new>

namespace tolvane {

UpdateResult LoadImage(const std::string& path, UpdatePackage& package) {
    package.Release();
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) return UPDATE_ERR_FILE_SYSTEM;
    std::ifstream file(path, std::ios::binary);
    if (!file) return UPDATE_ERR_FILE_SYSTEM;
    file.seekg(0, std::ios::end);
    const std::streamoff end = file.tellg();
    if (end < 0) return UPDATE_ERR_FILE_SYSTEM;
    if (static_cast<uint64_t>(end) > std::numeric_limits<uint32_t>::max()) return UPDATE_ERR_MEMORY;
    const auto size = static_cast<uint32_t>(end);

    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size == 0 ? 1 : size]);
    if (!buffer) return UPDATE_ERR_MEMORY;

    file.seekg(0, std::ios::beg);
    file.read(reinterpret_cast<char*>(buffer.get()), static_cast<std::streamsize>(size));
    if (static_cast<uint64_t>(file.gcount()) != size) return UPDATE_ERR_FILE_SYSTEM;
    // A file that grew while it was read would otherwise be sent cut short.
    if (file.peek() != std::ifstream::traits_type::eof()) return UPDATE_ERR_FILE_SYSTEM;

    package.data = std::move(buffer);
    package.size = size;
    return UPDATE_SUCCESS;
}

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

#include "cli/firmware_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace tolvane::cli {

namespace {
std::string SystemReason(int error) { return std::strerror(error != 0 ? error : EIO); }
}  // namespace

std::optional<std::string> FirmwareFileUnreadable(const std::string& path) {
    // Linux opens a directory for reading and fails only the read; Windows refuses the open
    // as if access were denied. Either way the reason is that it is a directory.
    std::error_code ignored;
    if (std::filesystem::is_directory(path, ignored)) return std::string(std::strerror(EISDIR));
    errno = 0;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return SystemReason(errno);
    unsigned char first = 0;
    errno = 0;
    const bool failed = std::fread(&first, 1, 1, file) == 0 && std::ferror(file) != 0;
    const int error = errno;
    std::fclose(file);
    if (failed) return SystemReason(error);
    return std::nullopt;
}

}  // namespace tolvane::cli

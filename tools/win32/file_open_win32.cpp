// A regular file on Windows: opened, then what the handle says it is (a file on a disk, not a
// pipe or a device such as NUL).
#include <windows.h>

#include <io.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "tools/file_open.h"

namespace tolvane::tools {

FILE* OpenRegularFile(const std::string& path, uint64_t limit, std::string& reason) {
    // Windows refuses to open a folder for reading with a reason that does not say why.
    std::error_code ignored;
    if (std::filesystem::is_directory(path, ignored)) {
        reason = std::strerror(EISDIR);
        return nullptr;
    }
    errno = 0;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        reason = std::strerror(errno != 0 ? errno : EIO);
        return nullptr;
    }
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    LARGE_INTEGER size{};
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileSizeEx(handle, &size)) {
        reason = "not a regular file";
    } else if (static_cast<uint64_t>(size.QuadPart) > limit) {
        reason = "larger than " + std::to_string(limit) + " bytes";
    } else {
        return file;
    }
    std::fclose(file);
    return nullptr;
}

}  // namespace tolvane::tools

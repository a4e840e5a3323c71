// The output of -o on Windows: a device or pipe (NUL, CON, \\.\pipe\...) is written into,
// anything else is replaced.
#include <windows.h>

#include <string>

#include "tools/file_bytes.h"
#include "tools/output_file.h"
#include "tools/package_signing.h"

namespace tolvane::tools {

namespace {

// Whether `path` names something that is not a file on a disk. Opened for its attributes
// only, and a link itself rather than what it leads to.
bool IsStream(const std::string& path) {
    const HANDLE handle =
        CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    const DWORD type = GetFileType(handle);
    CloseHandle(handle);
    return type != FILE_TYPE_DISK && type != FILE_TYPE_UNKNOWN;
}

}  // namespace

bool WriteOutputFile(const std::string& path, const Bytes& bytes, std::string& reason) {
    if (IsStream(path)) return WriteFileBytes(path, bytes, reason);
    return ReplaceWithNewFile(path, std::string(bytes.begin(), bytes.end()), reason);
}

}  // namespace tolvane::tools

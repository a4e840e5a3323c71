// A package file on Windows: opened for reading only if it is a file on disk (GetFileType of
// the open handle), so a pipe or a device named as the package is refused before it is read.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "serial/win32/system_message.h"
#include "update/package_file.h"

namespace tolvane {

namespace {

// The C runtime's words for the failures it has words for, so a missing file reads the same
// as on Linux and as fopen says it; the system's message otherwise.
std::string Reason(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME: return std::strerror(ENOENT);
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: return std::strerror(EACCES);
    default: return SystemMessage(error);
    }
}

struct OpenedPackage {
    HANDLE handle = INVALID_HANDLE_VALUE;
    uint64_t size = 0;
    UpdateResult code = UPDATE_SUCCESS;
    std::string reason;

    ~OpenedPackage() {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
};

void Open(const std::string& path, OpenedPackage& opened) {
    opened.code = UPDATE_ERR_FILE_SYSTEM;
    if (path.empty()) {
        opened.reason = std::strerror(ENOENT);
        return;
    }
    // Windows refuses to open a folder as a file, as if access were denied: say what it is.
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        opened.reason = std::strerror(EISDIR);
        return;
    }
    opened.handle = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened.handle == INVALID_HANDLE_VALUE) {
        opened.reason = Reason(GetLastError());
        return;
    }
    if (GetFileType(opened.handle) != FILE_TYPE_DISK) {
        opened.reason = PACKAGE_NOT_REGULAR;
        return;
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(opened.handle, &size)) {
        opened.reason = SystemMessage(GetLastError());
        return;
    }
    opened.size = static_cast<uint64_t>(size.QuadPart);
    if (opened.size > PACKAGE_SIZE_LIMIT) {
        opened.code = UPDATE_ERR_MEMORY;
        opened.reason = PackageTooLarge(opened.size);
        return;
    }
    opened.code = UPDATE_SUCCESS;
}

}  // namespace

PackageFileRead ReadPackageFile(const std::string& path) {
    PackageFileRead read;
    OpenedPackage opened;
    Open(path, opened);
    if (opened.code != UPDATE_SUCCESS) {
        read.code = opened.code;
        read.reason = opened.reason;
        return read;
    }
    try {
        read.bytes.resize(static_cast<size_t>(opened.size));
    } catch (const std::bad_alloc&) {
        read.code = UPDATE_ERR_MEMORY;
        read.reason = "no memory for its " + std::to_string(opened.size) + " bytes";
        return read;
    }
    const auto fail = [&](const std::string& reason) {
        read.bytes = {};
        read.code = UPDATE_ERR_FILE_SYSTEM;
        read.reason = reason;
        return read;
    };
    constexpr DWORD kChunk = 1u << 30;
    size_t done = 0;
    while (done < read.bytes.size()) {
        const size_t left = read.bytes.size() - done;
        const DWORD ask = left < kChunk ? static_cast<DWORD>(left) : kChunk;
        DWORD got = 0;
        if (!ReadFile(opened.handle, read.bytes.data() + done, ask, &got, nullptr))
            return fail(SystemMessage(GetLastError()));
        if (got == 0) return fail("it became shorter while it was read");
        done += got;
    }
    uint8_t extra = 0;
    DWORD got = 0;
    if (!ReadFile(opened.handle, &extra, 1, &got, nullptr)) return fail(SystemMessage(GetLastError()));
    if (got > 0) return fail("it became longer while it was read");
    return read;
}

std::optional<std::string> PackageFileUnusable(const std::string& path) {
    OpenedPackage opened;
    Open(path, opened);
    if (opened.code == UPDATE_ERR_FILE_SYSTEM) return opened.reason;
    return std::nullopt;
}

}  // namespace tolvane

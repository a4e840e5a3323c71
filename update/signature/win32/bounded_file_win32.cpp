// Small files on Windows: CreateFile on what is there (a link itself, for installed files),
// then what the handle says it is: a file on a disk (not a pipe, not a device), its size, and
// for installed files who owns it and who may write to it, and for the keys folder who may
// rename or replace it, up to its volume's root.
#include <windows.h>

#include <aclapi.h>

#include <string>

#include "serial/win32/system_message.h"
#include "update/signature/bounded_file.h"
#include "update/signature/win32/machine_access_win32.h"

namespace tolvane {

namespace {

// Whether only the machine's administrators can change what `handle` opens (as `hold` counts
// it): they own it and no allowing entry of its access list gives anyone else such a right.
bool OnlyMachineChangesOpened(HANDLE handle, MachineHold hold, std::string& error) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD status = GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                         nullptr, nullptr, nullptr, nullptr, &descriptor);
    if (status != ERROR_SUCCESS) {
        error = "who owns it cannot be read (" + SystemMessage(status) + ")";
        return false;
    }
    const bool only = OnlyMachineChanges(descriptor, hold, error);
    LocalFree(descriptor);
    return only;
}

// Opens the folder at `path` to read who may change it: the entry itself when `itself` (a
// link, not what it leads to), else what the name leads to.
HANDLE OpenFolder(const std::string& path, bool itself) {
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
    if (itself) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    return CreateFileA(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, flags, nullptr);
}

// Whether nobody but the machine can rename or replace what the folder `above` holds: the
// folder itself, and where it is a link (a junction), the link too, which its owner could
// point elsewhere.
bool OnlyMachineRenames(const std::string& above, std::string& reason) {
    for (const bool itself : {true, false}) {
        const HANDLE handle = OpenFolder(above, itself);
        if (handle == INVALID_HANDLE_VALUE) {
            reason = SystemMessage(GetLastError());
            return false;
        }
        BY_HANDLE_FILE_INFORMATION info{};
        const bool link =
            GetFileInformationByHandle(handle, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        const bool ok = OnlyMachineChangesOpened(handle, MachineHold::Above, reason);
        CloseHandle(handle);
        if (!ok) return false;
        if (itself && !link) break;
    }
    return true;
}

}  // namespace

std::optional<std::string> ReadSmallFile(const std::string& path, size_t limit, std::string& error, FileOwner owner) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        error = "it is a folder";
        return std::nullopt;
    }
    DWORD flags = FILE_ATTRIBUTE_NORMAL;
    if (owner == FileOwner::Machine) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    const HANDLE file =
        CreateFileA(path.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING, flags, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        error = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND
                    ? "no such file"
                    : "it cannot be opened (" + SystemMessage(code) + ")";
        return std::nullopt;
    }
    std::string text;
    bool ok = true;
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info)) {
        error = "it is not a regular file";
        ok = false;
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && owner == FileOwner::Machine) {
        error = "it is a link, which an installed file may not be";
        ok = false;
    } else if (owner == FileOwner::Machine && !OnlyMachineChangesOpened(file, MachineHold::Itself, error)) {
        ok = false;
    } else if (info.nFileSizeHigh != 0 || info.nFileSizeLow > limit) {
        error = "it is larger than " + std::to_string(limit) + " bytes";
        ok = false;
    }
    if (ok) {
        text.resize(limit + 1);
        size_t done = 0;
        while (done < text.size()) {
            DWORD got = 0;
            if (!ReadFile(file, text.data() + done, static_cast<DWORD>(text.size() - done), &got, nullptr)) {
                error = "it cannot be read (" + SystemMessage(GetLastError()) + ")";
                ok = false;
                break;
            }
            if (got == 0) break;
            done += got;
        }
        text.resize(done);
        if (ok && done > limit) {
            error = "it is larger than " + std::to_string(limit) + " bytes";
            ok = false;
        }
    }
    CloseHandle(file);
    if (!ok) return std::nullopt;
    return text;
}

bool IsMachineFolder(const std::string& folder, std::string& error) {
    // The folder itself, not what a link there points to.
    const HANDLE handle = OpenFolder(folder, true);
    if (handle == INVALID_HANDLE_VALUE) {
        error = folder + ": " + SystemMessage(GetLastError());
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    std::string reason;
    bool ok = true;
    if (!GetFileInformationByHandle(handle, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        reason = "it is not a folder";
        ok = false;
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        reason = "it is a link, which an installed folder may not be";
        ok = false;
    } else {
        ok = OnlyMachineChangesOpened(handle, MachineHold::Itself, reason);
    }
    CloseHandle(handle);
    if (!ok) {
        error = folder + ": " + reason;
        return false;
    }
    // Whoever may rename a folder above it may put another folder in its place.
    for (const std::string& above : FoldersAbove(folder)) {
        if (!OnlyMachineRenames(above, reason)) {
            error = above + " (above " + folder + "): " + reason;
            return false;
        }
    }
    return true;
}

}  // namespace tolvane

// Small files on Windows: CreateFile on what is there (a link itself, for installed files),
// then what the handle says it is: a file on a disk (not a pipe, not a device), its size, and
// for installed files who owns it and who may write to it.
#include <windows.h>

#include <aclapi.h>

#include <string>

#include "serial/win32/system_message.h"
#include "update/signature/bounded_file.h"

namespace tolvane {

namespace {

// The machine's own: the Administrators, SYSTEM, TrustedInstaller.
bool IsMachineSid(PSID sid) {
    if (sid == nullptr || !IsValidSid(sid)) return false;
    if (IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || IsWellKnownSid(sid, WinLocalSystemSid)) return true;
    // NT SERVICE\TrustedInstaller: S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464.
    static const DWORD kTrustedInstaller[] = {956008885u, 3418522649u, 1831038044u, 1853292631u, 2271478464u};
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID trusted = nullptr;
    if (!AllocateAndInitializeSid(&nt, 6, 80, kTrustedInstaller[0], kTrustedInstaller[1], kTrustedInstaller[2],
                                  kTrustedInstaller[3], kTrustedInstaller[4], 0, 0, &trusted)) {
        return false;
    }
    const bool same = EqualSid(sid, trusted) != FALSE;
    FreeSid(trusted);
    return same;
}

// Whether only the machine's administrators can change what `handle` opens: they own it and
// no allowing entry of its access list gives anyone else a right to change it.
bool OnlyMachineChanges(HANDLE handle, std::string& error) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD status = GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                         &owner, nullptr, &dacl, nullptr, &descriptor);
    if (status != ERROR_SUCCESS) {
        error = "who owns it cannot be read (" + SystemMessage(status) + ")";
        return false;
    }
    bool only = true;
    if (!IsMachineSid(owner)) {
        error = "it is not owned by the Administrators";
        only = false;
    } else if (dacl == nullptr) {
        error = "it has no access list, so anyone can write to it";
        only = false;
    } else {
        constexpr ACCESS_MASK kChanges = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                                         FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                         GENERIC_ALL;
        for (DWORD i = 0; only && i < dacl->AceCount; ++i) {
            void* entry = nullptr;
            if (!GetAce(dacl, i, &entry)) continue;
            const auto* header = static_cast<const ACE_HEADER*>(entry);
            if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
            const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
            PSID who = const_cast<DWORD*>(&allowed->SidStart);
            if ((allowed->Mask & kChanges) != 0 && !IsMachineSid(who)) {
                error = "others than the Administrators can write to it";
                only = false;
            }
        }
    }
    LocalFree(descriptor);
    return only;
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
    } else if (owner == FileOwner::Machine && !OnlyMachineChanges(file, error)) {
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
    const HANDLE handle = CreateFileA(folder.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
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
        ok = OnlyMachineChanges(handle, reason);
    }
    CloseHandle(handle);
    if (!ok) error = folder + ": " + reason;
    return ok;
}

}  // namespace tolvane

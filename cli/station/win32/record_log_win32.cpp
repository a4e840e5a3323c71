// The record log on Windows: a handle that may append (FILE_APPEND_DATA) but not write in
// place, so every WriteFile lands at the end of the file, and FlushFileBuffers after each line.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <aclapi.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "cli/station/record_log.h"
#include "serial/win32/system_message.h"

namespace tolvane::cli {

namespace {

class Win32RecordLog final : public RecordLog {
public:
    Win32RecordLog(std::string path, HANDLE handle) : m_path(std::move(path)), m_handle(handle) {}
    ~Win32RecordLog() override { CloseHandle(m_handle); }
    Win32RecordLog(const Win32RecordLog&) = delete;
    Win32RecordLog& operator=(const Win32RecordLog&) = delete;

    bool Append(std::string_view line, std::string& error) override {
        std::string text(line);
        text.push_back('\n');
        if (text.size() > std::numeric_limits<DWORD>::max()) return Fail(ERROR_INVALID_PARAMETER, error);
        const char* next = text.data();
        DWORD left = static_cast<DWORD>(text.size());
        // One write takes the whole line unless the disk is filling up; then the rest is
        // tried too, so the system's own reason for the shortfall comes back.
        while (left > 0) {
            DWORD wrote = 0;
            if (!WriteFile(m_handle, next, left, &wrote, nullptr)) return Fail(GetLastError(), error);
            if (wrote == 0) return Fail(ERROR_DISK_FULL, error);
            next += wrote;
            left -= wrote;
        }
        if (!FlushFileBuffers(m_handle)) return Fail(GetLastError(), error);
        return true;
    }

private:
    bool Fail(DWORD systemError, std::string& error) const {
        error = "cannot write to " + m_path + ": " + SystemMessage(systemError);
        return false;
    }

    std::string m_path;
    HANDLE m_handle;
};

// The token's information of `kind` (TokenUser, TokenOwner): nothing when it cannot be read.
std::vector<BYTE> TokenInformation(TOKEN_INFORMATION_CLASS kind) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    GetTokenInformation(token, kind, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    if (size == 0 || !GetTokenInformation(token, kind, buffer.data(), size, &size)) buffer.clear();
    CloseHandle(token);
    return buffer;
}

// Whether the caller owns what `handle` opens: its owner is the caller's user, or the owner
// the caller's files get (the Administrators, for an elevated administrator).
bool OwnedByTheCaller(HANDLE handle) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    bool mine = false;
    const std::vector<BYTE> user = TokenInformation(TokenUser);
    const std::vector<BYTE> defaultOwner = TokenInformation(TokenOwner);
    if (owner != nullptr && !user.empty()) {
        mine = EqualSid(owner, reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid) != FALSE;
    }
    if (owner != nullptr && !mine && !defaultOwner.empty()) {
        mine = EqualSid(owner, reinterpret_cast<const TOKEN_OWNER*>(defaultOwner.data())->Owner) != FALSE;
    }
    LocalFree(descriptor);
    return mine;
}

}  // namespace

std::unique_ptr<RecordLog> OpenRecordLog(const std::string& path, std::string& error) {
    // Write access without FILE_WRITE_DATA: every write then goes to the end of the file, and
    // the handle still has the rest of the write access that FlushFileBuffers asks for.
    // READ_CONTROL: who owns it.
    const DWORD access = (FILE_GENERIC_WRITE & ~static_cast<DWORD>(FILE_WRITE_DATA)) | READ_CONTROL;
    // Other flashers append to the same file, and someone may read or rotate it meanwhile.
    const HANDLE handle = CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                      nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = "cannot open " + path + ": " + SystemMessage(GetLastError());
        return nullptr;
    }
    // A file on a disk, not a pipe or a device, and not a link planted at the log's place.
    BY_HANDLE_FILE_INFORMATION info{};
    std::string refusal;
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        refusal = "it is not a regular file";
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        refusal = "it is a link, which a record log may not be";
    } else if (!OwnedByTheCaller(handle)) {
        refusal = "it belongs to another user, not to the one running the flasher";
    }
    if (!refusal.empty()) {
        CloseHandle(handle);
        error = "cannot open " + path + ": " + refusal;
        return nullptr;
    }
    return std::make_unique<Win32RecordLog>(path, handle);
}

}  // namespace tolvane::cli

// The record log on Windows. Every flasher sharing the file appends a line under one lock (a
// byte far past any end the file can have, so the lock keeps no one from reading or writing
// the records), at the end it finds while holding it, with one positioned write, and
// FlushFileBuffers after it. A line the disk had no room for is cut back off (SetEndOfFile),
// so the file ends with the last whole record, as on POSIX systems.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <aclapi.h>

#include <cstdint>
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
        OVERLAPPED lock = LockPlace();
        if (!LockFileEx(m_handle, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &lock)) return Fail(GetLastError(), error);
        const DWORD failure = AppendLocked(text);
        lock = LockPlace();
        UnlockFileEx(m_handle, 0, 1, 0, &lock);
        if (failure != ERROR_SUCCESS) return Fail(failure, error);
        if (!FlushFileBuffers(m_handle)) return Fail(GetLastError(), error);
        return true;
    }

private:
    // The byte the flashers lock to take turns: the last one a file offset can name, far past
    // any record, so the lock (which Windows enforces on reads and writes) stands in no one's way.
    static OVERLAPPED LockPlace() {
        OVERLAPPED place{};
        place.Offset = 0xFFFFFFFEu;
        place.OffsetHigh = 0x7FFFFFFFu;
        return place;
    }

    static OVERLAPPED At(std::uint64_t offset) {
        OVERLAPPED place{};
        place.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
        place.OffsetHigh = static_cast<DWORD>(offset >> 32);
        return place;
    }

    // Writes `text` at the end of the file, holding the lock; ERROR_SUCCESS, or why not (with
    // what did get written taken back).
    DWORD AppendLocked(const std::string& text) const {
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(m_handle, &size)) return GetLastError();
        const std::uint64_t end = static_cast<std::uint64_t>(size.QuadPart);
        std::uint64_t done = 0;
        // One write takes the whole line unless the disk is filling up; then the rest is
        // tried too, so the system's own reason for the shortfall comes back.
        while (done < text.size()) {
            OVERLAPPED place = At(end + done);
            DWORD wrote = 0;
            const DWORD left = static_cast<DWORD>(text.size() - done);
            DWORD failure = ERROR_SUCCESS;
            if (!WriteFile(m_handle, text.data() + done, left, &wrote, &place)) {
                failure = GetLastError();
            } else if (wrote == 0) {
                failure = ERROR_DISK_FULL;
            }
            if (failure != ERROR_SUCCESS) {
                RollBack(end, text);
                return failure;
            }
            done += wrote;
        }
        return ERROR_SUCCESS;
    }

    // Cuts the file back to `end` where all it holds past `end` is a beginning of `text`:
    // the part of the line that got written (a failed write need not say how much that was).
    // Bytes that are not ours (a flasher that appends without the lock) are left alone.
    void RollBack(std::uint64_t end, const std::string& text) const {
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(m_handle, &size) || static_cast<std::uint64_t>(size.QuadPart) <= end) return;
        const std::uint64_t past = static_cast<std::uint64_t>(size.QuadPart) - end;
        if (past > text.size()) return;
        std::string found(static_cast<size_t>(past), '\0');
        OVERLAPPED place = At(end);
        DWORD read = 0;
        if (!ReadFile(m_handle, found.data(), static_cast<DWORD>(past), &read, &place) || read != past ||
            text.compare(0, found.size(), found) != 0) {
            return;
        }
        FILE_END_OF_FILE_INFO cut{};
        cut.EndOfFile.QuadPart = static_cast<LONGLONG>(end);
        SetFileInformationByHandle(m_handle, FileEndOfFileInfo, &cut, sizeof cut);
    }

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
    // Writing in place (the line goes where the end was under the lock, and a broken one is cut
    // back off), reading (what a failed write left is checked to be ours before it is cut),
    // READ_CONTROL: who owns it.
    const DWORD access = FILE_GENERIC_WRITE | FILE_READ_DATA | READ_CONTROL;
    // Other flashers append to the same file, and someone may read or rotate it meanwhile.
    const HANDLE handle =
        CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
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

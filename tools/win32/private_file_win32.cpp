// New files for the signing tools: created with CREATE_NEW (an existing file, or a link
// planted where a file is to go, is never replaced or followed); a private key with a
// protected access list that grants the owner alone, not the folder's; a signature written
// beside its place and moved into it.
#include <windows.h>

#include <sddl.h>

#include <random>

#include "serial/win32/system_message.h"
#include "tools/package_signing.h"

namespace tolvane::tools {

namespace {

// Creates `path` (with `descriptor`'s access list, or the folder's when null) and writes
// `bytes` to the disk. False, with the reason and the system's code; nothing is left at
// `path` then.
bool WriteNew(const std::string& path, const std::string& bytes, PSECURITY_DESCRIPTOR descriptor, std::string& reason,
              DWORD& code) {
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, descriptor != nullptr ? &attributes : nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        code = GetLastError();
        reason = SystemMessage(code);
        return false;
    }
    DWORD written = 0;
    const BOOL wrote = bytes.size() <= MAXDWORD &&
                       WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                       written == bytes.size() && FlushFileBuffers(file);
    code = GetLastError();
    CloseHandle(file);
    if (!wrote) {
        reason = SystemMessage(code);
        DeleteFileA(path.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool WriteNewPrivateFile(const std::string& path, const std::string& bytes, std::string& reason) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // P: not inherited from the folder; OW: the file's owner, full access.
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA("D:P(A;;FA;;;OW)", SDDL_REVISION_1, &descriptor,
                                                              nullptr)) {
        reason = SystemMessage(GetLastError());
        return false;
    }
    DWORD code = 0;
    const bool made = WriteNew(path, bytes, descriptor, reason, code);
    LocalFree(descriptor);
    return made;
}

bool WriteNewPublicFile(const std::string& path, const std::string& bytes, std::string& reason) {
    DWORD code = 0;
    return WriteNew(path, bytes, nullptr, reason, code);
}

bool ReplaceWithNewFile(const std::string& path, const std::string& bytes, std::string& reason) {
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string temporary = path + ".new-" + std::to_string(random());
        DWORD code = 0;
        if (!WriteNew(temporary, bytes, nullptr, reason, code)) {
            if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) continue;
            return false;
        }
        // Replaces a link at `path` itself, not the file it points to.
        if (!MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            reason = SystemMessage(GetLastError());
            DeleteFileA(temporary.c_str());
            return false;
        }
        return true;
    }
    return false;
}

}  // namespace tolvane::tools

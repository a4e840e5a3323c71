// A new file only its owner can open: created with CREATE_NEW (an existing file is never
// replaced) and a protected access list that grants the owner alone, not the folder's.
#include <windows.h>

#include <sddl.h>

#include "tools/package_signing.h"

namespace tolvane::tools {

namespace {

std::string SystemText(DWORD error) {
    char* buffer = nullptr;
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, error, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
    std::string text = length > 0 && buffer != nullptr ? std::string(buffer, length) : "error " + std::to_string(error);
    LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
    return text;
}

}  // namespace

bool WriteNewPrivateFile(const std::string& path, const std::string& bytes, std::string& reason) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // P: not inherited from the folder; OW: the file's owner, full access.
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA("D:P(A;;FA;;;OW)", SDDL_REVISION_1, &descriptor,
                                                              nullptr)) {
        reason = SystemText(GetLastError());
        return false;
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                    nullptr);
    const DWORD openError = GetLastError();
    LocalFree(descriptor);
    if (file == INVALID_HANDLE_VALUE) {
        reason = SystemText(openError);
        return false;
    }
    DWORD written = 0;
    const BOOL wrote = bytes.size() <= MAXDWORD &&
                       WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                       written == bytes.size() && FlushFileBuffers(file);
    const DWORD writeError = GetLastError();
    CloseHandle(file);
    if (!wrote) {
        reason = SystemText(writeError);
        DeleteFileA(path.c_str());
        return false;
    }
    return true;
}

}  // namespace tolvane::tools

// A new file only its owner can open: created with CREATE_NEW (an existing file is never
// replaced) and a protected access list that grants the owner alone, not the folder's.
#include <windows.h>

#include <sddl.h>

#include "serial/win32/system_message.h"
#include "tools/package_signing.h"

namespace tolvane::tools {

bool WriteNewPrivateFile(const std::string& path, const std::string& bytes, std::string& reason) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // P: not inherited from the folder; OW: the file's owner, full access.
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA("D:P(A;;FA;;;OW)", SDDL_REVISION_1, &descriptor,
                                                              nullptr)) {
        reason = SystemMessage(GetLastError());
        return false;
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                    nullptr);
    const DWORD openError = GetLastError();
    LocalFree(descriptor);
    if (file == INVALID_HANDLE_VALUE) {
        reason = SystemMessage(openError);
        return false;
    }
    DWORD written = 0;
    const BOOL wrote = bytes.size() <= MAXDWORD &&
                       WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                       written == bytes.size() && FlushFileBuffers(file);
    const DWORD writeError = GetLastError();
    CloseHandle(file);
    if (!wrote) {
        reason = SystemMessage(writeError);
        DeleteFileA(path.c_str());
        return false;
    }
    return true;
}

}  // namespace tolvane::tools

// The installed keys and the administrator's policy on Windows.
#include <windows.h>

#include <optional>
#include <string>

#include "serial/win32/system_message.h"
#include "update/signature/trust_store.h"

namespace tolvane {

namespace {

constexpr const wchar_t* kPolicyKey = L"SOFTWARE\\Policies\\Tolvane";
constexpr const wchar_t* kPolicyValue = L"RequireSignature";
constexpr const char* kPolicyPlace = "HKLM\\SOFTWARE\\Policies\\Tolvane\\RequireSignature";
constexpr DWORD kLongestPath = 32768;  // in UTF-16 units, the system's own limit

// The running program's full path. GetModuleFileNameW cuts a path that does not fit and says
// so only by filling the buffer, so the buffer grows until the path fits.
std::wstring ProgramPath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        if (path.size() >= kLongestPath) return {};
        path.resize(path.size() * 2);
    }
}

// The program's narrow text is the ANSI code page, as its arguments are; nothing when the
// code page lacks a character (a look-alike would name another folder).
std::optional<std::string> ToAnsi(const std::wstring& wide) {
    if (wide.empty()) return std::string();
    const int units = static_cast<int>(wide.size());
    BOOL lossy = FALSE;
    const int needed = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), units, nullptr, 0, nullptr, &lossy);
    if (needed <= 0 || lossy) return std::nullopt;
    std::string narrow(static_cast<size_t>(needed), '\0');
    if (WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), units, narrow.data(), needed, nullptr,
                            &lossy) != needed ||
        lossy) {
        return std::nullopt;
    }
    return narrow;
}

bool IsAscii(const std::wstring& text) {
    for (const wchar_t c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

// The keys folder as narrow text. The key files are found and opened through narrow paths,
// which carry only ASCII the same way everywhere; a folder with other characters is named by
// its short (8.3) form where the volume keeps one.
std::string KeysFolder() {
    std::wstring folder = ProgramPath();
    const size_t slash = folder.find_last_of(L"\\/");
    if (slash == std::wstring::npos) return {};
    folder.resize(slash + 1);
    folder += L"keys";
    if (!IsAscii(folder)) {
        std::wstring shortForm(kLongestPath, L'\0');
        const DWORD length = GetShortPathNameW(folder.c_str(), shortForm.data(), static_cast<DWORD>(shortForm.size()));
        if (length > 0 && length < shortForm.size()) {
            shortForm.resize(length);
            if (IsAscii(shortForm)) folder = shortForm;
        }
    }
    return ToAnsi(folder).value_or(std::string());
}

AdminPolicy ReadAdminPolicy() {
    AdminPolicy policy;
    policy.place = kPolicyPlace;
    // Only the machine's policy counts: a person's own registry hive could lift it.
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPolicyKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key);
    DWORD type = REG_NONE;
    DWORD value = 0;
    DWORD size = sizeof value;
    if (status == ERROR_SUCCESS) {
        status = RegQueryValueExW(key, kPolicyValue, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
        RegCloseKey(key);
    }
    if (status == ERROR_FILE_NOT_FOUND) return policy;
    if (status == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value) {
        policy.requireSignature = value != 0;
        return policy;
    }
    // A policy that is there but cannot be read as meant requires signatures.
    policy.requireSignature = true;
    if (status == ERROR_SUCCESS || status == ERROR_MORE_DATA) {
        policy.warning = policy.place + " is not a DWORD; signatures are required until it is mended";
    } else {
        policy.warning =
            policy.place + " cannot be read (" + SystemMessage(static_cast<DWORD>(status)) + "); signatures are required";
    }
    return policy;
}

}  // namespace

TrustSources SystemTrustSources() {
    TrustSources sources;
    sources.keysFolder = KeysFolder();
    sources.admin = ReadAdminPolicy();
    return sources;
}

}  // namespace tolvane

// The installed keys and the administrator's policy on Windows, both from the machine's hive.
#include <windows.h>

#include <optional>
#include <string>

#include "serial/win32/system_message.h"
#include "update/signature/trust_store.h"

namespace tolvane {

namespace {

constexpr const wchar_t* kPolicyKey = L"SOFTWARE\\Policies\\Tolvane";
constexpr const wchar_t* kPolicyValue = L"RequireSignature";
constexpr const wchar_t* kKeysFolderValue = L"KeysFolder";
constexpr const wchar_t* kUninstallKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tolvane";
constexpr const char* kPolicyPlace = "HKLM\\SOFTWARE\\Policies\\Tolvane\\RequireSignature";
constexpr DWORD kLongestPath = 32768;  // in UTF-16 units, the system's own limit

// A machine-wide registry string (REG_SZ or REG_EXPAND_SZ, not expanded): nothing where the
// value is missing or is not a string of a sane length.
std::optional<std::wstring> MachineString(const wchar_t* keyName, const wchar_t* valueName) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyName, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::wstring text(kLongestPath, L'\0');
    DWORD type = REG_NONE;
    DWORD size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    const LSTATUS status =
        RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
    text.resize(size / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    if (text.empty()) return std::nullopt;
    return text;
}

// The program's narrow text is the ANSI code page, as its arguments are; nothing when the
// code page lacks a character (a look-alike would name another folder).
std::optional<std::string> ToAnsi(const std::wstring& wide) {
    if (wide.empty()) return std::string();
    const int units = static_cast<int>(wide.size());
    BOOL lossy = FALSE;
    const int needed =
        WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), units, nullptr, 0, nullptr, &lossy);
    if (needed <= 0 || lossy) return std::nullopt;
    std::string narrow(static_cast<size_t>(needed), '\0');
    if (WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), units, narrow.data(), needed, nullptr, &lossy) !=
            needed ||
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
std::string NarrowFolder(std::wstring folder) {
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

// The machine's keys folder: the one the administrator names, else that of the installation
// for all users. Only the machine's hive is read: a per-user installation, or a person's own
// registry, cannot name the keys the machine trusts.
std::string KeysFolder() {
    if (const auto named = MachineString(kPolicyKey, kKeysFolderValue)) return NarrowFolder(*named);
    auto folder = MachineString(kUninstallKey, L"InstallLocation");
    if (!folder) return {};
    if (folder->back() != L'\\' && folder->back() != L'/') folder->push_back(L'\\');
    return NarrowFolder(*folder + L"keys");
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
        policy.warning = policy.place + " cannot be read (" + SystemMessage(static_cast<DWORD>(status)) +
                         "); signatures are required";
    }
    return policy;
}

}  // namespace

TrustSources SystemTrustSources() {
    TrustSources sources;
    sources.keysFolder = KeysFolder();
    sources.keysOwner = FileOwner::Machine;
    sources.admin = ReadAdminPolicy();
    return sources;
}

}  // namespace tolvane

// The catalogue's policy on Windows: machine-wide values under HKLM\SOFTWARE\Policies\Tolvane
// (Catalogue, Channel and MinimumVersion as REG_SZ, RequireCatalogue as a REG_DWORD of 1).
#include <windows.h>

#include "update/catalogue/catalogue_policy.h"

namespace tolvane::catalogue {

namespace {

constexpr const char* kPolicyKey = "SOFTWARE\\Policies\\Tolvane";

bool ReadText(const char* name, std::string& value) {
    char buffer[1024] = {};
    DWORD size = sizeof buffer - 1;
    if (RegGetValueA(HKEY_LOCAL_MACHINE, kPolicyKey, name, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS) {
        return false;
    }
    value = buffer;
    return true;
}

}  // namespace

CataloguePolicy SystemCataloguePolicy() {
    std::string text;
    std::string value;
    if (ReadText("Catalogue", value)) text += "catalogue = " + value + "\n";
    if (ReadText("Channel", value)) text += "channel = " + value + "\n";
    if (ReadText("MinimumVersion", value)) text += "minimum-version = " + value + "\n";
    DWORD require = 0;
    DWORD size = sizeof require;
    if (RegGetValueA(HKEY_LOCAL_MACHINE, kPolicyKey, "RequireCatalogue", RRF_RT_REG_DWORD, nullptr, &require, &size) ==
        ERROR_SUCCESS) {
        text += require != 0 ? "require-catalogue = yes\n" : "require-catalogue = no\n";
    }
    return ParseCataloguePolicy(text, "HKLM\\SOFTWARE\\Policies\\Tolvane");
}

}  // namespace tolvane::catalogue

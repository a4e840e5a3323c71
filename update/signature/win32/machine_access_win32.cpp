// Who may change an installed file or folder, from its owner and its access list's allowing
// entries (an entry that denies takes nothing away from what another one allows someone else).
#include "update/signature/win32/machine_access_win32.h"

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

// The rights that let their holder change the object, as `hold` counts them.
ACCESS_MASK Changes(MachineHold hold) {
    // Above the keys folder: taking away or renaming what it holds (FILE_DELETE_CHILD), renaming
    // the folder itself (DELETE), or giving oneself those rights (WRITE_DAC, WRITE_OWNER).
    // Adding files and folders (FILE_ADD_FILE, FILE_ADD_SUBDIRECTORY) replaces nothing.
    constexpr ACCESS_MASK kAbove = FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL;
    if (hold == MachineHold::Above) return kAbove;
    return kAbove | FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES | GENERIC_WRITE;
}

}  // namespace

bool OnlyMachineChanges(PSECURITY_DESCRIPTOR descriptor, MachineHold hold, std::string& error) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    BOOL defaulted = FALSE;
    BOOL present = FALSE;
    if (descriptor == nullptr || !GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) ||
        !GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) {
        error = "who owns it cannot be read";
        return false;
    }
    if (!IsMachineSid(owner)) {
        error = "it is not owned by the Administrators";
        return false;
    }
    if (!present || dacl == nullptr) {
        error = "it has no access list, so anyone can change it";
        return false;
    }
    const ACCESS_MASK changes = Changes(hold);
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(dacl, i, &entry)) continue;
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        // An entry only for what is made inside it later says nothing of this object.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        PSID who = const_cast<DWORD*>(&allowed->SidStart);
        if ((allowed->Mask & changes) != 0 && !IsMachineSid(who)) {
            error = hold == MachineHold::Above ? "others than the Administrators can rename or remove what it holds"
                                               : "others than the Administrators can write to it";
            return false;
        }
    }
    return true;
}

std::vector<std::string> FoldersAbove(const std::string& folder) {
    // The whole path, ".." taken out: "C:\a\..\keys" is "C:\keys".
    std::string path = folder;
    char full[MAX_PATH + 1] = {};
    const DWORD length = GetFullPathNameA(folder.c_str(), MAX_PATH, full, nullptr);
    if (length > 0 && length < MAX_PATH) path = full;
    for (char& c : path) {
        if (c == '/') c = '\\';
    }
    const auto bare = [](std::string text) {
        while (!text.empty() && text.back() == '\\') text.pop_back();
        return text;
    };
    // The volume's root ends the walk: "C:\", or a share's "\\server\share\", whose
    // "\\server\" above it is no folder.
    std::string root;
    char volume[MAX_PATH + 1] = {};
    if (GetVolumePathNameA(path.c_str(), volume, MAX_PATH)) {
        root = volume;
    } else if (path.rfind("\\\\", 0) == 0) {
        const size_t server = path.find('\\', 2);
        const size_t share = server == std::string::npos ? server : path.find('\\', server + 1);
        root = share == std::string::npos ? bare(path) + "\\" : path.substr(0, share + 1);
    } else if (path.size() >= 2 && path[1] == ':') {
        root = path.substr(0, 2) + "\\";
    }
    const size_t rootLength = bare(root).size();
    std::vector<std::string> above;
    std::string at = bare(path);
    while (at.size() > rootLength) {
        const size_t cut = at.find_last_of('\\');
        if (cut == std::string::npos) break;
        at = bare(at.substr(0, cut));
        if (at.size() <= rootLength) {
            if (!root.empty()) above.push_back(root);
            break;
        }
        above.push_back(at);
    }
    return above;
}

}  // namespace tolvane

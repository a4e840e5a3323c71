// The installed keys folder and the administrator's policy as Windows gives them. The machine
// and user hives are scratch keys of this process (RegOverridePredefKey), so the Wine prefix's
// own registry and the other tests' processes never see a policy set here.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "update/signature/trust_store.h"
#include "update/signature/win32/machine_access_win32.h"

namespace tolvane {
namespace {

constexpr const wchar_t* kPolicyKey = L"SOFTWARE\\Policies\\Tolvane";
constexpr const wchar_t* kPolicyValue = L"RequireSignature";
constexpr const char* kPlace = "HKLM\\SOFTWARE\\Policies\\Tolvane\\RequireSignature";

void Set(HKEY hive, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(hive, kPolicyKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key, kPolicyValue, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(key);
}

void SetDword(HKEY hive, DWORD value) { Set(hive, REG_DWORD, &value, sizeof value); }

// HKLM and HKCU point at two fresh keys under the real HKCU for as long as it lives.
class ScratchHives {
public:
    ScratchHives() {
        m_path = L"Software\\Tolvane tests\\trust-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                 std::to_wstring(GetTickCount64());
        RegCreateKeyExW(HKEY_CURRENT_USER, (m_path + L"\\machine").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &m_machine, nullptr);
        RegCreateKeyExW(HKEY_CURRENT_USER, (m_path + L"\\user").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &m_user, nullptr);
        m_ready = m_machine != nullptr && m_user != nullptr &&
                  RegOverridePredefKey(HKEY_LOCAL_MACHINE, m_machine) == ERROR_SUCCESS &&
                  RegOverridePredefKey(HKEY_CURRENT_USER, m_user) == ERROR_SUCCESS;
    }
    ~ScratchHives() {
        RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
        RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
        if (m_machine != nullptr) RegCloseKey(m_machine);
        if (m_user != nullptr) RegCloseKey(m_user);
        RegDeleteTreeW(HKEY_CURRENT_USER, m_path.c_str());
    }
    ScratchHives(const ScratchHives&) = delete;
    ScratchHives& operator=(const ScratchHives&) = delete;

    bool Ready() const { return m_ready; }
    HKEY Machine() const { return m_machine; }
    HKEY User() const { return m_user; }

private:
    std::wstring m_path;
    HKEY m_machine = nullptr;
    HKEY m_user = nullptr;
    bool m_ready = false;
};

struct PolicyCase {
    std::string name;
    std::function<void(HKEY machine, HKEY user)> set;
    bool required;
    bool warns;
};
void PrintTo(const PolicyCase& c, std::ostream* out) { *out << c.name; }

class RegistrySignaturePolicy : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(RegistrySignaturePolicy, OnlyTheMachinesDwordDecidesAndAnythingElseRequires) {
    AdminPolicy policy;
    {
        ScratchHives hives;
        ASSERT_TRUE(hives.Ready());
        GetParam().set(hives.Machine(), hives.User());
        policy = SystemTrustSources().admin;
    }
    EXPECT_EQ(policy.requireSignature, GetParam().required);
    EXPECT_EQ(policy.place, kPlace);
    if (GetParam().warns) {
        EXPECT_EQ(policy.warning.rfind(kPlace, 0), 0u) << policy.warning;
        EXPECT_NE(policy.warning.find("signatures are required"), std::string::npos) << policy.warning;
    } else {
        EXPECT_EQ(policy.warning, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegistrySignaturePolicy,
    ::testing::Values(
        PolicyCase{"NoPolicyKey", [](HKEY, HKEY) {}, false, false},
        PolicyCase{"KeyWithoutTheValue",
                   [](HKEY machine, HKEY) {
                       HKEY key = nullptr;
                       RegCreateKeyExW(machine, kPolicyKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
                       RegCloseKey(key);
                   },
                   false, false},
        PolicyCase{"DwordZero", [](HKEY machine, HKEY) { SetDword(machine, 0); }, false, false},
        PolicyCase{"DwordOne", [](HKEY machine, HKEY) { SetDword(machine, 1); }, true, false},
        PolicyCase{"DwordOtherNonzero", [](HKEY machine, HKEY) { SetDword(machine, 0x100); }, true, false},
        PolicyCase{"StringZero", [](HKEY machine, HKEY) { Set(machine, REG_SZ, L"0", sizeof L"0"); }, true, true},
        PolicyCase{"QwordZero",
                   [](HKEY machine, HKEY) {
                       const ULONGLONG zero = 0;
                       Set(machine, REG_QWORD, &zero, sizeof zero);
                   },
                   true, true},
        PolicyCase{"BinaryZeroOfDwordSize",
                   [](HKEY machine, HKEY) {
                       const DWORD zero = 0;
                       Set(machine, REG_BINARY, &zero, sizeof zero);
                   },
                   true, true},
        PolicyCase{"BigEndianDwordZero",
                   [](HKEY machine, HKEY) {
                       const DWORD zero = 0;
                       Set(machine, REG_DWORD_BIG_ENDIAN, &zero, sizeof zero);
                   },
                   true, true},
        PolicyCase{"DwordTooShort",
                   [](HKEY machine, HKEY) {
                       const WORD zero = 0;
                       Set(machine, REG_DWORD, &zero, sizeof zero);
                   },
                   true, true},
        PolicyCase{"UserCannotLiftIt",
                   [](HKEY machine, HKEY user) {
                       SetDword(machine, 1);
                       SetDword(user, 0);
                   },
                   true, false},
        PolicyCase{"UserCannotSetIt", [](HKEY, HKEY user) { SetDword(user, 1); }, false, false}),
    [](const auto& c) { return c.param.name; });

void SetString(HKEY hive, const wchar_t* keyName, const wchar_t* valueName, const std::wstring& text) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(hive, keyName, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

constexpr const wchar_t* kUninstallKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tolvane";

// The keys folder comes from the machine's hive only, never from beside the running program
// nor from a per-user installation.
TEST(SignatureTrustSourcesWin32, KeysFolderIsTheMachinesNeverBesideTheProgram) {
    struct Case {
        std::string name;
        std::function<void(HKEY machine, HKEY user)> set;
        std::string folder;
    };
    const std::vector<Case> cases = {
        {"nothing installed for all users", [](HKEY, HKEY) {}, ""},
        {"the installation for all users",
         [](HKEY machine, HKEY) {
             SetString(machine, kUninstallKey, L"InstallLocation", L"C:\\Program Files\\Tolvane");
         },
         "C:\\Program Files\\Tolvane\\keys"},
        {"a per-user installation does not count",
         [](HKEY, HKEY user) { SetString(user, kUninstallKey, L"InstallLocation", L"C:\\Users\\me\\Tolvane"); }, ""},
        {"the folder the administrator names",
         [](HKEY machine, HKEY) {
             SetString(machine, kUninstallKey, L"InstallLocation", L"C:\\Program Files\\Tolvane");
             SetString(machine, kPolicyKey, L"KeysFolder", L"D:\\Release keys");
         },
         "D:\\Release keys"},
        {"a folder a user names does not count",
         [](HKEY, HKEY user) { SetString(user, kPolicyKey, L"KeysFolder", L"C:\\Users\\me\\keys"); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string folder;
        {
            ScratchHives hives;
            ASSERT_TRUE(hives.Ready());
            c.set(hives.Machine(), hives.User());
            folder = SystemTrustSources().keysFolder;
        }
        EXPECT_EQ(folder, c.folder);
    }
}

TEST(SignatureTrustSourcesWin32, DevicesAreNotFilesAndAUsersFolderGivesNoTrust) {
    std::string error;
    EXPECT_EQ(ReadSmallFile("NUL", 4096, error), std::nullopt);
    EXPECT_EQ(error, "it is not a regular file");

    char temp[MAX_PATH] = {};
    ASSERT_GT(GetTempPathA(MAX_PATH, temp), 0u);
    const std::string folder = std::string(temp) + "tolvane-keys-" + std::to_string(GetCurrentProcessId());
    ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
    // A folder this user made: the user may write to it, so it is nobody's trust root.
    EXPECT_FALSE(IsMachineFolder(folder, error));
    EXPECT_EQ(error.rfind(folder + ": ", 0), 0u) << error;
    RemoveDirectoryA(folder.c_str());
}

// Gives `path` to the Administrators, with an access list that lets only them and SYSTEM
// change it. False where the system does not let this process do so.
bool GiveToTheMachine(const std::string& path) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA("O:BAD:P(A;;FA;;;BA)(A;;FA;;;SY)(A;;FR;;;BU)",
                                                              SDDL_REVISION_1, &descriptor, nullptr)) {
        return false;
    }
    PSID owner = nullptr;
    PACL dacl = nullptr;
    BOOL defaulted = FALSE;
    BOOL present = FALSE;
    GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
    GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    const DWORD status = SetNamedSecurityInfoA(
        const_cast<char*>(path.c_str()), SE_FILE_OBJECT,
        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, owner, nullptr,
        dacl, nullptr);
    LocalFree(descriptor);
    if (status != ERROR_SUCCESS) return false;
    // Some systems take the change and keep no record of it (Wine where the disk keeps no
    // extended attributes): what counts is what is read back.
    PSID readOwner = nullptr;
    PSECURITY_DESCRIPTOR readBack = nullptr;
    if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &readOwner, nullptr, nullptr,
                              nullptr, &readBack) != ERROR_SUCCESS) {
        return false;
    }
    const bool taken = readOwner != nullptr && IsWellKnownSid(readOwner, WinBuiltinAdministratorsSid);
    LocalFree(readBack);
    return taken;
}

// A keys folder and key file the Administrators own and only they may change count where
// every folder above them is the machine's too (C:\ProgramData: users may add to it, not
// rename what it holds); the same key in a folder the user may write to does not, nor a
// folder of the Administrators inside the user's own (whose owner may rename it away).
TEST(SignatureTrustSourcesWin32, KeysCountOnlyInAFolderOfTheAdministrators) {
    char temp[MAX_PATH] = {};
    ASSERT_GT(GetTempPathA(MAX_PATH, temp), 0u);
    char data[MAX_PATH] = {};
    const DWORD dataLength = GetEnvironmentVariableA("ProgramData", data, MAX_PATH);
    ASSERT_GT(dataLength, 0u);
    ASSERT_LT(dataLength, static_cast<DWORD>(MAX_PATH));
    const std::string name = "tolvane-machine-keys-" + std::to_string(GetCurrentProcessId());
    struct Place {
        std::string folder;
        size_t keys;
        std::string namedInWarning;  // what the warning names when the keys do not count
    };
    std::string userTemp(temp);
    while (!userTemp.empty() && userTemp.back() == '\\') userTemp.pop_back();
    const std::vector<Place> places = {
        {std::string(data) + "\\" + name, 1u, ""},
        {userTemp + "\\" + name, 0u, userTemp + " (above " + userTemp + "\\" + name + "): "},
    };
    bool given = true;
    for (const Place& place : places) {
        SCOPED_TRACE(place.folder);
        const std::string& folder = place.folder;
        ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
        const std::string key = folder + "\\release.pub";
        ASSERT_TRUE(CopyFileA(TOLVANE_SIGNING_FIXTURES "/tolvane-development.pub", key.c_str(), TRUE));
        const auto keysFrom = [&](std::vector<std::string>& warnings) {
            TrustSources sources;
            sources.keysFolder = folder;
            std::string error;
            const auto policy = MakeSignaturePolicy(sources, {}, false, error, warnings);
            return policy ? policy->keys.size() : 99u;
        };
        std::vector<std::string> warnings;
        EXPECT_EQ(keysFrom(warnings), 0u);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find(folder + ": "), std::string::npos) << warnings[0];
        given = given && GiveToTheMachine(key) && GiveToTheMachine(folder);
        if (given) {
            warnings.clear();
            EXPECT_EQ(keysFrom(warnings), place.keys);
            if (place.keys == 1u) {
                EXPECT_TRUE(warnings.empty()) << warnings.front();
            } else {
                ASSERT_EQ(warnings.size(), 1u);
                EXPECT_NE(warnings[0].find(place.namedInWarning), std::string::npos) << warnings[0];
            }
        }
        DeleteFileA(key.c_str());
        RemoveDirectoryA(folder.c_str());
    }
    if (!given) GTEST_SKIP() << "this system does not let the test give a folder to the Administrators";
}

// Who may change an installed folder, judged on access lists as Windows gives them: a folder
// above the keys folder may let others add to it, never take away, rename or re-permit.
TEST(SignatureTrustSourcesWin32, WhoMayChangeIsJudgedOnTheAccessList) {
    const std::string ti = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
    const std::string user = "S-1-5-21-1004336348-1177238915-682003330-1001";
    struct Case {
        std::string name;
        std::string sddl;
        bool itself;  // counts as the keys folder or a key file
        bool above;   // counts as a folder above it
        std::string reasonAbove;
    };
    const std::vector<Case> cases = {
        {"a volume's root (users may make folders in it)",
         "O:" + ti + "D:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)(A;OICIIO;SDGXGWGR;;;AU)(A;;0x4;;;AU)",
         false, true, ""},
        {"Program Files",
         "O:" + ti + "D:PAI(A;;FA;;;" + ti + ")(A;CIIO;GA;;;" + ti +
             ")(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)(A;;0x1200a9;;;BU)"
             "(A;OICIIO;GXGR;;;BU)(A;OICIIO;GA;;;CO)(A;;0x1200a9;;;AC)(A;OICIIO;GXGR;;;AC)",
         true, true, ""},
        {"ProgramData (users may add files and folders)",
         "O:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)(A;OICI;0x1200a9;;;BU)(A;CI;0x116;;;BU)", false,
         true, ""},
        {"a user's own folder", "O:" + user + "D:(A;OICI;FA;;;" + user + ")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", false,
         false, "it is not owned by the Administrators"},
        {"the users may change it (Modify holds DELETE)", "O:BAD:(A;;FA;;;BA)(A;;0x1301bf;;;BU)", false, false,
         "others than the Administrators can rename or remove what it holds"},
        {"everyone may remove what it holds", "O:BAD:(A;;FA;;;BA)(A;;0x40;;;WD)", false, false,
         "others than the Administrators can rename or remove what it holds"},
        {"a user may change who may", "O:BAD:(A;;FA;;;BA)(A;;WD;;;" + user + ")", false, false,
         "others than the Administrators can rename or remove what it holds"},
        {"a user may do anything", "O:BAD:(A;;GA;;;" + user + ")", false, false,
         "others than the Administrators can rename or remove what it holds"},
        {"no access list at all", "O:BA", false, false, "it has no access list, so anyone can change it"},
        {"a denying entry leaves the rest as it is", "O:BAD:(D;;FA;;;" + user + ")(A;;FA;;;BA)(A;;0x1200a9;;;BU)", true,
         true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_TRUE(
            ConvertStringSecurityDescriptorToSecurityDescriptorA(c.sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
            << c.sddl;
        std::string error;
        EXPECT_EQ(OnlyMachineChanges(descriptor, MachineHold::Itself, error), c.itself) << error;
        error.clear();
        EXPECT_EQ(OnlyMachineChanges(descriptor, MachineHold::Above, error), c.above) << error;
        EXPECT_EQ(error, c.reasonAbove);
        LocalFree(descriptor);
    }
}

// The folders whose owners could rename the keys folder away: each one above it, to its
// volume's root and no further.
TEST(SignatureTrustSourcesWin32, FoldersAboveTheKeysFolderEndAtTheVolumesRoot) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"C:\\Program Files\\Tolvane\\keys", {"C:\\Program Files\\Tolvane", "C:\\Program Files", "C:\\"}},
        {"C:\\Program Files\\Tolvane\\keys\\", {"C:\\Program Files\\Tolvane", "C:\\Program Files", "C:\\"}},
        {"C:\\Program Files\\Tolvane\\..\\keys", {"C:\\Program Files", "C:\\"}},
        {"C:\\keys", {"C:\\"}},
        {"C:\\", {}},
        {"\\\\server\\share\\Tolvane\\keys", {"\\\\server\\share\\Tolvane", "\\\\server\\share\\"}},
    };
    for (const auto& [folder, above] : cases) {
        EXPECT_EQ(FoldersAbove(folder), above) << folder;
    }
}

}  // namespace
}  // namespace tolvane

// The Windows programs' version resources as the system reads them (Explorer's properties, the
// installed programs list): the project's version in numbers and in text, and the names.
#include <gtest/gtest.h>

#include <array>
#include <sstream>
#include <string>
#include <vector>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace {

struct Program {
    const char* path;  // as the build names it
    const char* name;  // the target's name
};

std::ostream& operator<<(std::ostream& out, const Program& program) { return out << program.name; }

// A path of the Unix side is reached through Wine's drive Z:.
std::wstring WindowsPath(const std::string& path) {
    std::wstring wide = path.size() > 0 && path[0] == '/' ? L"Z:" : L"";
    for (char c : path) wide.push_back(c == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(c)));
    return wide;
}

std::string Narrow(const wchar_t* text, UINT length) {
    std::string narrow;
    for (UINT i = 0; i < length && text[i] != 0; ++i)
        narrow.push_back(text[i] < 0x80 ? static_cast<char>(text[i]) : '?');
    return narrow;
}

// "0.1.0" as the four numbers of a file version, the missing ones 0.
std::array<WORD, 4> VersionNumbers(const std::string& text) {
    std::array<WORD, 4> numbers{};
    std::istringstream in(text);
    std::string part;
    for (size_t i = 0; i < numbers.size() && std::getline(in, part, '.'); ++i)
        numbers[i] = static_cast<WORD>(std::stoi(part));
    return numbers;
}

class VersionResource : public ::testing::TestWithParam<Program> {
protected:
    void SetUp() override {
        const std::wstring path = WindowsPath(GetParam().path);
        DWORD ignored = 0;
        const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
        ASSERT_NE(size, 0u) << "no version resource in " << GetParam().path << " (error " << GetLastError() << ")";
        m_block.resize(size);
        ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, m_block.data()));
    }

    std::string Text(const wchar_t* key) {
        const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + key;
        void* value = nullptr;
        UINT length = 0;
        if (!VerQueryValueW(m_block.data(), query.c_str(), &value, &length) || value == nullptr) return "(missing)";
        return Narrow(static_cast<const wchar_t*>(value), length);
    }

    std::vector<BYTE> m_block;
};

TEST_P(VersionResource, NumbersAreTheProjectVersion) {
    void* value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(m_block.data(), L"\\", &value, &length));
    ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    const std::array<WORD, 4> want = VersionNumbers(TOLVANE_PROJECT_VERSION);
    const std::array<WORD, 4> file = {HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                                      HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS)};
    const std::array<WORD, 4> product = {HIWORD(fixed->dwProductVersionMS), LOWORD(fixed->dwProductVersionMS),
                                         HIWORD(fixed->dwProductVersionLS), LOWORD(fixed->dwProductVersionLS)};
    EXPECT_EQ(file, want);
    EXPECT_EQ(product, want);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
}

TEST_P(VersionResource, TextsNameTheProductTheMakerAndTheFile) {
    // The strings are looked up under the language and code page the translation table names.
    void* value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(m_block.data(), L"\\VarFileInfo\\Translation", &value, &length));
    ASSERT_GE(length, 4u);
    EXPECT_EQ(static_cast<const WORD*>(value)[0], 0x0409);
    EXPECT_EQ(static_cast<const WORD*>(value)[1], 1200);

    const std::string name = GetParam().name;
    EXPECT_EQ(Text(L"FileVersion"), TOLVANE_PROJECT_VERSION);
    EXPECT_EQ(Text(L"ProductVersion"), TOLVANE_PROJECT_VERSION);
    EXPECT_EQ(Text(L"ProductName"), "Tolvane");
    EXPECT_EQ(Text(L"CompanyName"), "Quarnel Pty Ltd");
    EXPECT_EQ(Text(L"OriginalFilename"), name + ".exe");
    EXPECT_EQ(Text(L"InternalName"), name);
    const std::string description = Text(L"FileDescription");
    EXPECT_NE(description, "(missing)");
    EXPECT_NE(description.find("Tolvane"), std::string::npos) << description;
}

INSTANTIATE_TEST_SUITE_P(Programs, VersionResource,
                         ::testing::Values(Program{TOLVANE_DIALOG_EXE, "tolvane"},
                                           Program{TOLVANE_FLASH_EXE, "tolvane-flash"},
                                           Program{TOLVANE_MKIMAGE_EXE, "tolvane-mkimage"}),
                         [](const ::testing::TestParamInfo<Program>& param) {
                             std::string name = param.param.name;
                             for (char& c : name) {
                                 if (c == '-') c = '_';
                             }
                             return name;
                         });

}  // namespace

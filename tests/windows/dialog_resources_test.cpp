// tolvane.exe's resources as the program carries them: the dialog template 102 read back
// control by control, the icon group 128 with its eight images, and the one manifest.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <commctrl.h>

#include "app/dialog_layout.h"

namespace {

// The built program, as the build names it; a path of the Unix side is reached through Wine's
// drive Z:.
std::string ProgramPath() {
    std::string path = TOLVANE_EXE_PATH;
    if (!path.empty() && path[0] == '/') {
        for (char& c : path) {
            if (c == '/') c = '\\';
        }
        path = "Z:" + path;
    }
    return path;
}

class Program : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_module =
            LoadLibraryExA(ProgramPath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    }
    static void TearDownTestSuite() {
        if (s_module != nullptr) FreeLibrary(s_module);
        s_module = nullptr;
    }
    void SetUp() override { ASSERT_NE(s_module, nullptr) << "cannot load " << ProgramPath(); }

    static std::vector<uint8_t> Resource(LPCSTR type, LPCSTR name) {
        HRSRC found = FindResourceA(s_module, name, type);
        if (found == nullptr) return {};
        HGLOBAL loaded = LoadResource(s_module, found);
        const auto* bytes = static_cast<const uint8_t*>(LockResource(loaded));
        const DWORD size = SizeofResource(s_module, found);
        return bytes == nullptr ? std::vector<uint8_t>{} : std::vector<uint8_t>(bytes, bytes + size);
    }

    static HMODULE s_module;
};

HMODULE Program::s_module = nullptr;

// Reads a resource's little-endian fields, never past its end.
class Reader {
public:
    explicit Reader(const std::vector<uint8_t>& bytes) : m_bytes(bytes) {}

    bool Ok() const { return m_ok; }
    size_t Offset() const { return m_at; }

    uint32_t Take(size_t size) {
        if (m_at + size > m_bytes.size()) {
            m_ok = false;
            m_at = m_bytes.size();
            return 0;
        }
        uint32_t value = 0;
        for (size_t i = 0; i < size; ++i) value |= uint32_t{m_bytes[m_at + i]} << (8 * i);
        m_at += size;
        return value;
    }
    uint16_t Word() { return static_cast<uint16_t>(Take(2)); }
    uint32_t Dword() { return Take(4); }
    int16_t Short() { return static_cast<int16_t>(Word()); }
    uint8_t Byte() { return static_cast<uint8_t>(Take(1)); }
    void AlignTo(size_t boundary) {
        while (m_ok && m_at % boundary != 0) Take(1);
    }
    // A NUL-ended UTF-16 string of ASCII characters.
    std::string Text() {
        std::string text;
        while (true) {
            const uint16_t unit = Word();
            if (!m_ok || unit == 0) return text;
            text.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
        }
    }
    // A name or an ordinal: 0xFFFF and a number, or a string.
    std::string NameOrOrdinal() {
        const uint16_t first = Word();
        if (first == 0xFFFF) return "#" + std::to_string(Word());
        if (first == 0) return {};
        m_at -= 2;
        return Text();
    }

private:
    const std::vector<uint8_t>& m_bytes;
    size_t m_at = 0;
    bool m_ok = true;
};

struct TemplateItem {
    uint32_t exStyle;
    uint32_t style;
    int x, y, width, height;
    uint32_t id;
    std::string windowClass;
    std::string text;
};

constexpr uint32_t kChild = WS_CHILD | WS_VISIBLE;

TEST_F(Program, DialogTemplateIsTheFirmwareUpdateDialog) {
    const std::vector<uint8_t> bytes = Resource(RT_DIALOG, MAKEINTRESOURCEA(102));
    ASSERT_FALSE(bytes.empty()) << "no dialog 102";
    Reader read(bytes);
    EXPECT_EQ(read.Word(), 1);       // dlgVer
    EXPECT_EQ(read.Word(), 0xFFFF);  // an extended template
    read.Dword();                    // help ID
    EXPECT_EQ(read.Dword(), static_cast<uint32_t>(WS_EX_APPWINDOW | WS_EX_CLIENTEDGE | WS_EX_WINDOWEDGE));
    EXPECT_EQ(read.Dword(), static_cast<uint32_t>(WS_VISIBLE | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX |
                                                  DS_MODALFRAME | DS_3DLOOK | DS_SYSMODAL | DS_SETFONT))
        << "visible, caption, system menu, minimize box, modal frame, 3-D look, system-modal, font; no maximize box, "
           "no sizing frame";
    const uint16_t count = read.Word();
    EXPECT_EQ(read.Short(), 0);
    EXPECT_EQ(read.Short(), 0);
    EXPECT_EQ(read.Short(), tolvane::DIALOG_FRAME.width);
    EXPECT_EQ(read.Short(), tolvane::DIALOG_FRAME.height);
    EXPECT_EQ(read.NameOrOrdinal(), "") << "menu";
    EXPECT_EQ(read.NameOrOrdinal(), "") << "window class";
    EXPECT_EQ(read.Text(), tolvane::DIALOG_FRAME.caption);
    EXPECT_EQ(read.Word(), tolvane::DIALOG_FRAME.fontPoints) << "points";
    EXPECT_EQ(read.Word(), tolvane::DIALOG_FRAME.fontWeight) << "weight";
    EXPECT_EQ(read.Byte(), 0) << "italic";
    EXPECT_EQ(read.Byte(), 0) << "character set";
    EXPECT_EQ(read.Text(), tolvane::DIALOG_FRAME.fontFace);

    std::vector<TemplateItem> items;
    for (uint16_t i = 0; i < count && read.Ok(); ++i) {
        read.AlignTo(4);
        TemplateItem item{};
        read.Dword();  // help ID
        item.exStyle = read.Dword();
        item.style = read.Dword();
        item.x = read.Short();
        item.y = read.Short();
        item.width = read.Short();
        item.height = read.Short();
        item.id = read.Dword();
        item.windowClass = read.NameOrOrdinal();
        item.text = read.NameOrOrdinal();
        const uint16_t extra = read.Word();
        for (uint16_t b = 0; b < extra; ++b) read.Byte();
        items.push_back(item);
    }
    ASSERT_TRUE(read.Ok()) << "the template ends early";

    // The dialog's own table (app/dialog_layout.h), in its order, which is the tab order; what
    // each kind of control is on Win32 (class, styles) is this platform's own. The predefined
    // classes may also be written as ordinals: 0x80 button, 0x82 static, 0x85 combo box.
    struct KindOnWin32 {
        const char* windowClass;
        uint32_t style;
        uint32_t exStyle;
    };
    auto win32 = [](tolvane::ControlKind kind) -> KindOnWin32 {
        switch (kind) {
        case tolvane::ControlKind::DropDownList:
            return {"ComboBox", CBS_DROPDOWNLIST | CBS_SORT | WS_VSCROLL, WS_EX_CLIENTEDGE};
        case tolvane::ControlKind::PushButton: return {"Button", BS_PUSHBUTTON, 0};
        case tolvane::ControlKind::ProgressBar: return {"msctls_progress32", PBS_SMOOTH | WS_BORDER, WS_EX_TRANSPARENT};
        case tolvane::ControlKind::CheckBox: return {"Button", BS_AUTOCHECKBOX, 0};
        case tolvane::ControlKind::Label: return {"Static", SS_LEFT | WS_GROUP, 0};
        }
        return {"", 0, 0};
    };
    std::vector<TemplateItem> expected;
    for (const tolvane::ControlLayout& control : tolvane::DIALOG_CONTROLS) {
        const KindOnWin32 kind = win32(control.kind);
        expected.push_back({kind.exStyle, kChild | kind.style | (control.tabStop ? WS_TABSTOP : 0u), control.x,
                            control.y, control.width, control.height, static_cast<uint32_t>(control.id),
                            kind.windowClass, std::string(control.text)});
    }
    // Window class names are compared without regard to case (the resource compiler writes
    // them in capitals).
    auto className = [](const std::string& name) {
        std::string folded = name == "#128" ? "Button" : name == "#130" ? "Static" : name == "#133" ? "ComboBox" : name;
        for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return folded;
    };
    ASSERT_EQ(items.size(), expected.size());
    for (size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE("control " + std::to_string(expected[i].id));
        EXPECT_EQ(items[i].id, expected[i].id);
        EXPECT_EQ(className(items[i].windowClass), className(expected[i].windowClass));
        EXPECT_EQ(items[i].text, expected[i].text);
        EXPECT_EQ(items[i].x, expected[i].x);
        EXPECT_EQ(items[i].y, expected[i].y);
        EXPECT_EQ(items[i].width, expected[i].width);
        EXPECT_EQ(items[i].height, expected[i].height);
        EXPECT_EQ(items[i].style, expected[i].style);
        EXPECT_EQ(items[i].exStyle, expected[i].exStyle);
    }
}

TEST_F(Program, IconGroupHoldsEightSizesOf32BitImages) {
    const std::vector<uint8_t> group = Resource(RT_GROUP_ICON, MAKEINTRESOURCEA(128));
    ASSERT_FALSE(group.empty()) << "no icon group 128";
    Reader read(group);
    EXPECT_EQ(read.Word(), 0);
    EXPECT_EQ(read.Word(), 1);  // icons
    const uint16_t count = read.Word();
    std::set<int> sizes;
    for (uint16_t i = 0; i < count && read.Ok(); ++i) {
        const int width = read.Byte();
        const int height = read.Byte();
        read.Byte();  // colours
        read.Byte();
        read.Word();  // planes
        const uint16_t bits = read.Word();
        read.Dword();  // bytes
        const uint16_t id = read.Word();
        const int size = width == 0 ? 256 : width;
        SCOPED_TRACE("image of " + std::to_string(size) + " pixels");
        EXPECT_EQ(height == 0 ? 256 : height, size);
        EXPECT_EQ(bits, 32);
        // The image itself says the same.
        const std::vector<uint8_t> image = Resource(RT_ICON, MAKEINTRESOURCEA(id));
        ASSERT_GE(image.size(), sizeof(BITMAPINFOHEADER));
        BITMAPINFOHEADER header;
        std::memcpy(&header, image.data(), sizeof header);
        EXPECT_EQ(header.biWidth, size);
        EXPECT_EQ(header.biHeight, 2 * size);  // the colour image and its mask
        EXPECT_EQ(header.biBitCount, 32);
        sizes.insert(size);
    }
    ASSERT_TRUE(read.Ok());
    EXPECT_EQ(sizes, (std::set<int>{16, 24, 32, 48, 64, 96, 128, 256}));
}

TEST_F(Program, OneManifestAsInvokerAndDpiAware) {
    int manifests = 0;
    EnumResourceNamesA(
        s_module, RT_MANIFEST,
        [](HMODULE, LPCSTR, LPSTR, LONG_PTR count) -> BOOL {
            ++*reinterpret_cast<int*>(count);
            return TRUE;
        },
        reinterpret_cast<LONG_PTR>(&manifests));
    EXPECT_EQ(manifests, 1);
    const std::vector<uint8_t> bytes = Resource(RT_MANIFEST, MAKEINTRESOURCEA(1));
    const std::string manifest(bytes.begin(), bytes.end());
    EXPECT_NE(manifest.find("<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>"), std::string::npos);
    EXPECT_NE(manifest.find(">true</dpiAware>"), std::string::npos);
    // The system's default common controls: no dependency on a particular version.
    EXPECT_EQ(manifest.find("Common-Controls"), std::string::npos);
    EXPECT_EQ(manifest.find("<dependency"), std::string::npos);
}

}  // namespace

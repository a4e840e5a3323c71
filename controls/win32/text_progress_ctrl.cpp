#include "controls/win32/text_progress_ctrl.h"

#include <commctrl.h>

#include <vector>

#include "controls/middle_elision.h"

namespace tolvane {

namespace {

// The window property under which a subclassed control finds its object.
constexpr char kControlProperty[] = "tolvane.CTextProgressCtrl";

RECT ToRect(const PixelRect& rect) { return RECT{rect.left, rect.top, rect.right, rect.bottom}; }

// FillSolidRect: ExtTextOut with no text fills the rectangle with the background colour and
// leaves that colour set, as the next step relies on.
void FillSolidRect(HDC dc, const RECT& rect, COLORREF colour) {
    SetBkColor(dc, colour);
    ExtTextOutA(dc, 0, 0, ETO_OPAQUE, &rect, nullptr, 0, nullptr);
}

}  // namespace

std::string ShownProgressText(HDC dc, const std::string& text, int room) {
    const auto widthOf = [dc](const std::string& form) {
        SIZE extent{0, 0};
        if (!form.empty()) GetTextExtentPoint32A(dc, form.data(), static_cast<int>(form.size()), &extent);
        return static_cast<int>(extent.cx);
    };
    const auto elidedForm = [&text](size_t head, size_t tail) {
        return text.substr(0, head) + "..." + text.substr(text.size() - tail);
    };
    const MiddleElision elision = ElideInTheMiddle(
        text.size(), widthOf(text), room, [&](size_t head, size_t tail) { return widthOf(elidedForm(head, tail)); });
    return elision.elided ? elidedForm(elision.head, elision.tail) : text;
}

namespace {

// The tooltip's tool for the bar: the bar's whole window, named by its handle.
TOOLINFOA ToolOf(HWND bar) {
    TOOLINFOA tool{};
    tool.cbSize = TTTOOLINFOA_V2_SIZE;
    tool.uFlags = TTF_IDISHWND;
    tool.hwnd = GetParent(bar);
    tool.uId = reinterpret_cast<UINT_PTR>(bar);
    return tool;
}

std::string WindowTextOf(HWND hwnd) {
    const int length = GetWindowTextLengthA(hwnd);
    if (length <= 0) return {};
    std::vector<char> buffer(static_cast<size_t>(length) + 1, '\0');
    const int copied = GetWindowTextA(hwnd, buffer.data(), length + 1);
    return std::string(buffer.data(), static_cast<size_t>(copied > 0 ? copied : 0));
}

}  // namespace

bool PaintTextProgress(HDC target, const RECT& client, int low, int high, int position, const std::string& text,
                       HFONT font, const TextProgressColours& colours) {
    const int width = client.right - client.left;
    const int height = client.bottom - client.top;
    if (width <= 0 || height <= 0) return false;
    HDC memory = CreateCompatibleDC(target);
    if (memory == nullptr) return false;
    HBITMAP bitmap = CreateCompatibleBitmap(target, width, height);
    if (bitmap == nullptr) {
        DeleteDC(memory);
        return false;
    }
    HGDIOBJ oldBitmap = SelectObject(memory, bitmap);
    HGDIOBJ oldFont = font != nullptr ? SelectObject(memory, font) : nullptr;

    // The off-screen image starts at (0, 0): the client rectangle as the control sees it.
    RECT whole{0, 0, width, height};
    DrawEdge(memory, &whole, EDGE_SUNKEN, BF_RECT | BF_FLAT);

    const std::string shown = ShownProgressText(memory, text, width - 2 * PROGRESS_FRAME_WIDTH);
    SIZE extent{0, 0};
    const auto length = static_cast<int>(shown.size());
    if (length > 0) GetTextExtentPoint32A(memory, shown.data(), length, &extent);
    const TextProgressLayout layout =
        LayOutTextProgress({0, 0, width, height}, low, high, position, extent.cx, extent.cy);
    const RECT inner = ToRect(layout.inner);
    const RECT bar = ToRect(layout.bar);

    FillSolidRect(memory, inner, colours.background);
    SetBkMode(memory, TRANSPARENT);
    FillSolidRect(memory, bar, colours.bar);
    SetTextColor(memory, colours.text);
    ExtTextOutA(memory, layout.text.left, layout.text.top, ETO_OPAQUE, &bar, shown.data(), static_cast<UINT>(length),
                nullptr);
    SetTextColor(memory, colours.textOnBar);
    ExtTextOutA(memory, layout.text.left, layout.text.top, ETO_CLIPPED, &bar, shown.data(), static_cast<UINT>(length),
                nullptr);

    BitBlt(target, client.left, client.top, width, height, memory, 0, 0, SRCCOPY);

    if (oldFont != nullptr) SelectObject(memory, oldFont);
    SelectObject(memory, oldBitmap);
    DeleteObject(bitmap);
    DeleteDC(memory);
    return true;
}

CTextProgressCtrl::~CTextProgressCtrl() { UnsubclassWindow(); }

bool CTextProgressCtrl::SubclassWindow(HWND progress) {
    if (m_hwnd != nullptr || !IsWindow(progress) || GetPropA(progress, kControlProperty) != nullptr) return false;
    if (!SetPropA(progress, kControlProperty, this)) return false;
    m_hwnd = progress;
    m_previous = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrA(progress, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CTextProgressCtrl::WindowProc)));
    if (m_previous == nullptr) {
        RemovePropA(progress, kControlProperty);
        m_hwnd = nullptr;
        return false;
    }
    AddToolTip();
    InvalidateRect(progress, nullptr, TRUE);
    return true;
}

void CTextProgressCtrl::AddToolTip() {
    // Owned by the dialog, so it shows above it; the tool is the bar itself, its text the
    // bar's whole window text (the bar may show it elided).
    m_toolTip =
        CreateWindowExA(0, TOOLTIPS_CLASSA, nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, CW_USEDEFAULT,
                        CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, GetParent(m_hwnd), nullptr, nullptr, nullptr);
    if (m_toolTip == nullptr) return;
    m_text = WindowTextOf(m_hwnd);
    TOOLINFOA tool = ToolOf(m_hwnd);
    tool.uFlags |= TTF_SUBCLASS;
    tool.lpszText = m_text.data();
    SendMessageA(m_toolTip, TTM_ADDTOOLA, 0, reinterpret_cast<LPARAM>(&tool));
    // A path is one line however long; without a width the tip would not wrap it either.
    SendMessageA(m_toolTip, TTM_SETMAXTIPWIDTH, 0, 4096);
}

void CTextProgressCtrl::UpdateToolTip() {
    if (m_toolTip == nullptr) return;
    m_text = WindowTextOf(m_hwnd);
    TOOLINFOA tool = ToolOf(m_hwnd);
    tool.lpszText = m_text.data();
    SendMessageA(m_toolTip, TTM_UPDATETIPTEXTA, 0, reinterpret_cast<LPARAM>(&tool));
}

void CTextProgressCtrl::UnsubclassWindow() {
    if (m_hwnd == nullptr) return;
    if (IsWindow(m_hwnd)) {
        SetWindowLongPtrA(m_hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_previous));
        RemovePropA(m_hwnd, kControlProperty);
    }
    if (m_toolTip != nullptr && IsWindow(m_toolTip)) DestroyWindow(m_toolTip);
    m_toolTip = nullptr;
    m_hwnd = nullptr;
    m_previous = nullptr;
}

LRESULT CALLBACK CTextProgressCtrl::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = static_cast<CTextProgressCtrl*>(GetPropA(hwnd, kControlProperty));
    if (self == nullptr) return DefWindowProcA(hwnd, message, wParam, lParam);
    switch (message) {
    case WM_ERASEBKGND: return TRUE;  // the paint covers every pixel; erasing first would only flicker
    case WM_PAINT: self->OnPaint(); return 0;
    case WM_SETTEXT: {
        const LRESULT result = CallWindowProcA(self->m_previous, hwnd, message, wParam, lParam);
        self->UpdateToolTip();
        return result;
    }
    case WM_NCDESTROY: {
        const WNDPROC previous = self->m_previous;
        self->UnsubclassWindow();
        return CallWindowProcA(previous, hwnd, message, wParam, lParam);
    }
    default: return CallWindowProcA(self->m_previous, hwnd, message, wParam, lParam);
    }
}

void CTextProgressCtrl::OnPaint() {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(m_hwnd, &paint);
    if (dc == nullptr) return;
    PBRANGE range{0, 0};
    SendMessageA(m_hwnd, PBM_GETRANGE, 0, reinterpret_cast<LPARAM>(&range));
    const auto position = static_cast<int>(SendMessageA(m_hwnd, PBM_GETPOS, 0, 0));
    const auto font = reinterpret_cast<HFONT>(SendMessageA(GetParent(m_hwnd), WM_GETFONT, 0, 0));
    m_text = WindowTextOf(m_hwnd);
    RECT client;
    GetClientRect(m_hwnd, &client);
    PaintTextProgress(dc, client, range.iLow, range.iHigh, position, m_text, font,
                      TextProgressColours{m_barColor, m_backgroundColor, m_textColor, m_textOnBarColor});
    EndPaint(m_hwnd, &paint);
}

}  // namespace tolvane

// The text progress bar on Win32: the dialog's msctls_progress32 control, subclassed so that it
// paints itself. It keeps the progress control's range, position and window text and draws
// them with GDI: a flat sunken frame, the light unfilled area, the blue filled part, and the
// window text across the whole bar, dark over the unfilled area and light over the filled
// part. The geometry is that of controls/text_progress_layout.h. Its tooltip shows the whole
// window text, which the bar shows elided in the middle when it is too long.
#pragma once

#include <string>

#include "controls/text_progress_layout.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace tolvane {

inline COLORREF ToColorRef(const Rgb& rgb) { return RGB(rgb.red, rgb.green, rgb.blue); }

struct TextProgressColours {
    COLORREF bar = ToColorRef(PROGRESS_BAR_COLOUR);
    COLORREF background = ToColorRef(PROGRESS_BACKGROUND_COLOUR);
    COLORREF text = ToColorRef(PROGRESS_TEXT_COLOUR);
    COLORREF textOnBar = ToColorRef(PROGRESS_TEXT_ON_BAR_COLOUR);
};

// What the bar shows of `text`, measured with the font selected into `dc`, in `room` pixels:
// the text, or its start and end around "..." when it is wider.
std::string ShownProgressText(HDC dc, const std::string& text, int room);

// Composes the whole bar off screen and copies it onto `target` at the client rectangle's
// origin in one transfer:
//   1. a memory context and a bitmap, both compatible with `target`, the client's size;
//   2. `font` selected (the dialog's font; nothing selects the context's default);
//   3. DrawEdge(EDGE_SUNKEN, BF_RECT | BF_FLAT) over the whole client;
//   4. inner (the client less 2 pixels a side) filled with the background colour;
//   5. the text measured (GetTextExtentPoint32A); wider than inner, it is elided in the middle
//      with "..." (controls/middle_elision.h), so a path keeps its file name; placed by
//      LayOutTextProgress;
//   6. the bar filled with the bar colour;
//   7. ExtTextOutA(ETO_OPAQUE, bar) in the text colour: the bar once more, and the whole shown
//      text, not clipped to the bar;
//   8. ExtTextOutA(ETO_CLIPPED, bar) in the on-bar colour: the text again, only within the bar;
//   9. BitBlt(SRCCOPY) onto `target`; the context's earlier objects put back, the bitmap and
//      the context deleted.
// False when the off-screen image cannot be made; nothing is drawn then.
bool PaintTextProgress(HDC target, const RECT& client, int low, int high, int position, const std::string& text,
                       HFONT font, const TextProgressColours& colours);

class CTextProgressCtrl {
public:
    CTextProgressCtrl() = default;
    ~CTextProgressCtrl();
    CTextProgressCtrl(const CTextProgressCtrl&) = delete;
    CTextProgressCtrl& operator=(const CTextProgressCtrl&) = delete;

    // Takes over the painting of an existing progress control (the dialog's control 1004).
    // False if `progress` is not a window or another control object already has it.
    bool SubclassWindow(HWND progress);
    // Gives the window its own procedure back; done by the destructor and when the window is
    // destroyed.
    void UnsubclassWindow();
    HWND Handle() const { return m_hwnd; }
    // The tooltip showing the bar's whole text (nullptr if it could not be made).
    HWND ToolTip() const { return m_toolTip; }

    COLORREF m_barColor = ToColorRef(PROGRESS_BAR_COLOUR);
    COLORREF m_backgroundColor = ToColorRef(PROGRESS_BACKGROUND_COLOUR);
    COLORREF m_textColor = ToColorRef(PROGRESS_TEXT_COLOUR);
    COLORREF m_textOnBarColor = ToColorRef(PROGRESS_TEXT_ON_BAR_COLOUR);
    std::string m_text;  // the window text, read again at every paint

private:
    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    void OnPaint();
    void AddToolTip();
    void UpdateToolTip();

    HWND m_hwnd = nullptr;
    HWND m_toolTip = nullptr;
    WNDPROC m_previous = nullptr;
};

}  // namespace tolvane

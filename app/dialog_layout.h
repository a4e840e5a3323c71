// The "Firmware Update" dialog's template, written once: the frame and every control in
// template order (which is the tab order), in dialog units of the dialog's font. The Qt window
// builds itself from this table; the Win32 resource script (app/win32/tolvane.rc), which the
// resource compiler cannot read C++ for, is checked against it control by control by
// tests/windows/dialog_resources_test.cpp.
#pragma once

#include <array>
#include <string_view>

#include "app/dialog_view.h"

namespace tolvane {

enum class ControlKind {
    DropDownList,  // a combo box whose list drops down; its height is with the list dropped
    PushButton,
    ProgressBar,  // the text progress bar; no tab stop
    CheckBox,     // an automatic check box
    Label,        // static text, left aligned
};

struct DialogFrame {
    int width;
    int height;
    std::string_view caption;  // replaced by the executable's name when the dialog starts
    std::string_view fontFace;
    int fontPoints;
    int fontWeight;
};

struct ControlLayout {
    DialogControl id;
    ControlKind kind;
    std::string_view text;
    int x;
    int y;
    int width;
    int height;
    bool tabStop;
    // What a screen reader calls the control: its own text, or the label beside it. The
    // progress bar is named by its text (the firmware path), so it has none here.
    std::string_view accessibleName;
};

inline constexpr DialogFrame DIALOG_FRAME{279, 58, "Firmware Update", "Arial", 12, 700};

inline constexpr std::array<ControlLayout, 7> DIALOG_CONTROLS{{
    {IDC_PORT, ControlKind::DropDownList, "", 43, 7, 181, 54, true, "Port"},
    {IDC_BROWSE, ControlKind::PushButton, "Browse", 228, 22, 42, 14, true, "Browse"},
    {IDC_PROGRESS, ControlKind::ProgressBar, "", 43, 22, 181, 14, false, ""},
    {IDC_UPDATE, ControlKind::PushButton, "Update", 117, 40, 42, 14, true, "Update"},
    {IDC_FILTER, ControlKind::CheckBox, "Filter", 231, 8, 26, 10, true, "Filter"},
    {IDC_PORT_LABEL, ControlKind::Label, "Port", 9, 9, 14, 8, false, "Port"},
    {IDC_FIRMWARE_LABEL, ControlKind::Label, "Firmware", 9, 25, 31, 8, false, "Firmware"},
}};

// The control with that id in the table; every DialogControl has one.
constexpr const ControlLayout& LayoutOf(DialogControl id) {
    for (const ControlLayout& control : DIALOG_CONTROLS) {
        if (control.id == id) return control;
    }
    return DIALOG_CONTROLS.front();
}

}  // namespace tolvane

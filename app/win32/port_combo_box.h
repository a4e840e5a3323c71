// The port list in the dialog's own sorted drop-down list (control 1000, CBS_SORT). The port
// list's logic (CComPortCombo over a SortedListModel) decides the entries, their data and the
// selection; this class puts them into the real combo box with its own messages and maps the
// box's positions back to the model's:
//   CB_RESETCONTENT, then per entry CB_ADDSTRING (the box sorts and returns the position it
//   chose) and CB_SETITEMDATA at that position, then CB_SETCURSEL on the selected entry.
// The box's collation may differ from the model's in where symbols sort; the map keeps a
// choice in the box pointing at the right entry either way.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "discovery/sorted_list_model.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace tolvane {

class PortComboBox {
public:
    void Attach(HWND combo) { m_combo = combo; }
    HWND Handle() const { return m_combo; }

    // Shows the model: the entries again when they changed, and the selection.
    void Show(const SortedListModel& list);
    // The model position of the entry selected in the box, or SortedListModel::NONE.
    int SelectedModelPosition() const;
    // The box's position of a model position, or -1.
    int BoxPosition(int modelPosition) const;

private:
    HWND m_combo = nullptr;
    std::vector<std::pair<std::string, uint32_t>> m_shown;  // the model's entries, in its order
    std::vector<int> m_modelOf;                             // box position -> model position
};

}  // namespace tolvane

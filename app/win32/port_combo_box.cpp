#include "app/win32/port_combo_box.h"

namespace tolvane {

void PortComboBox::Show(const SortedListModel& list) {
    if (m_combo == nullptr) return;
    std::vector<std::pair<std::string, uint32_t>> entries;
    entries.reserve(static_cast<size_t>(list.Count()));
    for (int i = 0; i < list.Count(); ++i) entries.emplace_back(list.Text(i), list.GetItemData(i));

    if (entries != m_shown) {
        SendMessageA(m_combo, WM_SETREDRAW, FALSE, 0);
        SendMessageA(m_combo, CB_RESETCONTENT, 0, 0);
        m_modelOf.clear();
        for (size_t i = 0; i < entries.size(); ++i) {
            const LRESULT position =
                SendMessageA(m_combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(entries[i].first.c_str()));
            if (position < 0 || static_cast<size_t>(position) > m_modelOf.size()) continue;  // CB_ERR, CB_ERRSPACE
            SendMessageA(m_combo, CB_SETITEMDATA, static_cast<WPARAM>(position),
                         static_cast<LPARAM>(entries[i].second));
            m_modelOf.insert(m_modelOf.begin() + position, static_cast<int>(i));
        }
        m_shown = std::move(entries);
        SendMessageA(m_combo, WM_SETREDRAW, TRUE, 0);
        InvalidateRect(m_combo, nullptr, TRUE);
    }
    const int box = BoxPosition(list.GetCurSel());
    if (static_cast<int>(SendMessageA(m_combo, CB_GETCURSEL, 0, 0)) != box) {
        SendMessageA(m_combo, CB_SETCURSEL, static_cast<WPARAM>(box), 0);
    }
}

int PortComboBox::SelectedModelPosition() const {
    if (m_combo == nullptr) return SortedListModel::NONE;
    const auto box = static_cast<int>(SendMessageA(m_combo, CB_GETCURSEL, 0, 0));
    if (box < 0 || static_cast<size_t>(box) >= m_modelOf.size()) return SortedListModel::NONE;
    return m_modelOf[static_cast<size_t>(box)];
}

int PortComboBox::BoxPosition(int modelPosition) const {
    for (size_t box = 0; box < m_modelOf.size(); ++box) {
        if (m_modelOf[box] == modelPosition) return static_cast<int>(box);
    }
    return -1;
}

}  // namespace tolvane

// The entries of a sorted drop-down list, as the port list's widget keeps them: texts sorted
// without regard to case, a 32-bit value per entry, and a selection that follows its entry.
// The toolkit's widget shows this model; the model decides.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tolvane {

class SortedListModel {
public:
    static constexpr int NONE = -1;

    void ResetContent();
    // Inserts in sorted place (after entries that compare equal) and returns the position.
    int AddString(const std::string& text);
    bool SetItemData(int position, uint32_t data);
    // The entry's data, or 0 for a position that does not exist.
    uint32_t GetItemData(int position) const;
    int GetCurSel() const { return m_selected; }
    // Selects a position; NONE or a position out of range clears the selection.
    void SetCurSel(int position);
    // The first entry whose text begins with `prefix`, ignoring case, searching from position 1
    // to the end and then position 0; NONE if there is none.
    int FindString(const std::string& prefix) const;

    int Count() const { return static_cast<int>(m_entries.size()); }
    const std::string& Text(int position) const { return m_entries.at(static_cast<size_t>(position)).text; }

private:
    struct Entry {
        std::string text;
        uint32_t data = 0;
    };
    std::vector<Entry> m_entries;
    int m_selected = NONE;
};

// The list's collation: without regard to ASCII case; '<' before other symbols, symbols
// before digits, digits before letters.
int CompareIgnoringCase(const std::string& a, const std::string& b);

}  // namespace tolvane

#include "discovery/sorted_list_model.h"

#include <algorithm>
#include <array>

namespace tolvane {

namespace {
constexpr unsigned char Fold(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u - 'A' + 'a') : u;
}

// Sort rank of a character: '<' first (so "<None>" leads the list), then other symbols,
// digits, letters without regard to case, and bytes beyond ASCII.
constexpr int RankOf(unsigned char u) {
    if (u >= 'A' && u <= 'Z') u = static_cast<unsigned char>(u - 'A' + 'a');
    if (u == '<') return 0;
    if (u >= 0x80) return 0x400 + u;
    if (u >= '0' && u <= '9') return 0x200 + u;
    if (u >= 'a' && u <= 'z') return 0x300 + u;
    return 0x100 + u;
}

constexpr auto kRanks = [] {
    std::array<int, 256> ranks{};
    for (int c = 0; c < 256; ++c) ranks[static_cast<size_t>(c)] = RankOf(static_cast<unsigned char>(c));
    return ranks;
}();

int Rank(char c) { return kRanks[static_cast<unsigned char>(c)]; }
}  // namespace

int CompareIgnoringCase(const std::string& a, const std::string& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        if (Rank(a[i]) != Rank(b[i])) return Rank(a[i]) < Rank(b[i]) ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

void SortedListModel::ResetContent() {
    m_entries.clear();
    m_selected = NONE;
}

int SortedListModel::AddString(const std::string& text) {
    // The first entry ("<None>" in the port list) stays at position 0: a port's name comes from
    // its device and may begin with "<" and sort before it.
    const auto first = m_entries.empty() ? m_entries.begin() : m_entries.begin() + 1;
    const auto at = std::upper_bound(first, m_entries.end(), text, [](const std::string& t, const Entry& e) {
        return CompareIgnoringCase(t, e.text) < 0;
    });
    const auto position = static_cast<size_t>(at - m_entries.begin());
    m_entries.insert(at, Entry{text, 0});
    if (m_selected != NONE && static_cast<size_t>(m_selected) >= position) ++m_selected;
    return static_cast<int>(position);
}

bool SortedListModel::SetItemData(int position, uint32_t data) {
    if (position < 0 || position >= Count()) return false;
    m_entries[static_cast<size_t>(position)].data = data;
    return true;
}

uint32_t SortedListModel::GetItemData(int position) const {
    if (position < 0 || position >= Count()) return 0;
    return m_entries[static_cast<size_t>(position)].data;
}

void SortedListModel::SetCurSel(int position) { m_selected = (position >= 0 && position < Count()) ? position : NONE; }

int SortedListModel::FindString(const std::string& prefix) const {
    auto matches = [&](const std::string& text) {
        if (text.size() < prefix.size()) return false;
        for (size_t i = 0; i < prefix.size(); ++i) {
            if (Fold(text[i]) != Fold(prefix[i])) return false;
        }
        return true;
    };
    // Behind the first entry the texts are sorted, and those that begin with the prefix follow
    // one another from the first that does not sort before it.
    if (Count() > 1) {
        const auto at =
            std::lower_bound(m_entries.begin() + 1, m_entries.end(), prefix,
                             [](const Entry& e, const std::string& p) { return CompareIgnoringCase(e.text, p) < 0; });
        if (at != m_entries.end() && matches(at->text)) return static_cast<int>(at - m_entries.begin());
    }
    if (Count() > 0 && matches(m_entries[0].text)) return 0;
    return NONE;
}

}  // namespace tolvane

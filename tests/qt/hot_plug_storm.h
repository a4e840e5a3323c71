// A hot-plug storm in a sysfs tree: four groups of eight two-port USB serial adapters (not
// the maker's) on four hubs. Each burst plugs in or pulls out one whole group, changing the
// tree first and then announcing every port's arrival or removal on a notice pipe, as the
// system announces a hub's devices coming and going. Bursts toggle the groups in turn: 0, 1,
// 2, 3, 0, ...; every burst is 16 notices.
#pragma once

#include <array>
#include <set>
#include <string>

#include "tests/discovery/sysfs_fixture.h"
#include "tests/qt/notice_pipe.h"

namespace tolvane::testing {

class HotPlugStorm {
public:
    static constexpr int kGroups = 4;
    static constexpr int kAdaptersPerGroup = 8;
    static constexpr int kNoticesPerBurst = kAdaptersPerGroup * 2;

    // Adds a host controller (bus `bus`) with the four empty hubs to `tree`.
    HotPlugStorm(discovery_test::SysfsFixture& tree, NoticePipe& notices, int bus);

    // The next burst; call from one thread only.
    void Burst();
    // The COM numbers of the adapters' ports now in the tree.
    std::set<int> PresentComNumbers() const;
    int NoticesSent() const { return m_sent; }

private:
    void Plug(int group, int adapter);
    void Pull(int group, int adapter);
    static int TtyIndex(int group, int adapter, int port);

    discovery_test::SysfsFixture& m_tree;
    NoticePipe& m_notices;
    std::array<std::string, kGroups> m_hubs;
    std::array<bool, kGroups> m_plugged{};
    int m_bursts = 0;
    int m_sent = 0;
};

}  // namespace tolvane::testing

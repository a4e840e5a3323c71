#include "tests/qt/hot_plug_storm.h"

#include <cstdio>
#include <filesystem>

#include "serial/com_number.h"

namespace tolvane::testing {

namespace {
constexpr int kRootPorts = 8;

std::string AcmNode(int index) { return "ttyACM" + std::to_string(index); }

int ComNumberOf(int ttyIndex) { return ComNumberForNode(AcmNode(ttyIndex)).value_or(-1); }
}  // namespace

HotPlugStorm::HotPlugStorm(discovery_test::SysfsFixture& tree, NoticePipe& notices, int bus)
    : m_tree(tree), m_notices(notices) {
    char pci[32];
    std::snprintf(pci, sizeof pci, "0000:%02x:1d.0", bus);
    tree.AddHostController(pci, bus, kRootPorts);
    const std::string root = "usb" + std::to_string(bus);
    for (int g = 0; g < kGroups; ++g) m_hubs[g] = tree.AddHub(root, g + 1, kAdaptersPerGroup);
}

int HotPlugStorm::TtyIndex(int group, int adapter, int port) {
    return (group * kAdaptersPerGroup + adapter) * 2 + port;
}

void HotPlugStorm::Burst() {
    const int group = m_bursts++ % kGroups;
    const bool plug = !m_plugged[group];
    for (int a = 0; a < kAdaptersPerGroup; ++a) {
        if (plug) {
            Plug(group, a);
        } else {
            Pull(group, a);
        }
        for (int p = 0; p < 2; ++p) {
            m_notices.Send(plug ? NOTICE_DEVICE_ARRIVAL : NOTICE_DEVICE_REMOVE_COMPLETE,
                           ComNumberOf(TtyIndex(group, a, p)));
            ++m_sent;
        }
    }
    m_plugged[group] = plug;
}

void HotPlugStorm::Plug(int group, int adapter) {
    discovery_test::UsbDeviceShape shape;
    shape.vendorId = 0x2E8A;
    shape.productId = 0x000A;
    shape.manufacturer = "Brenlow Instruments";
    shape.product = "Dual Serial";
    shape.serial = "B" + std::to_string(group) + "-" + std::to_string(adapter);
    shape.acmTtys = {TtyIndex(group, adapter, 0), TtyIndex(group, adapter, 1)};
    m_tree.AddDevice(m_hubs[group], adapter + 1, shape);
}

void HotPlugStorm::Pull(int group, int adapter) {
    namespace fs = std::filesystem;
    // As the kernel takes a device away: its ttys first, then its interfaces and itself.
    for (int p = 0; p < 2; ++p) m_tree.Remove("class/tty/" + AcmNode(TtyIndex(group, adapter, p)));
    const std::string name = m_hubs[group] + "." + std::to_string(adapter + 1);
    const fs::path devices = fs::path(m_tree.Root()) / "bus" / "usb" / "devices";
    for (const auto& entry : fs::directory_iterator(devices)) {
        const std::string link = entry.path().filename().string();
        if (link == name || link.rfind(name + ":", 0) == 0) fs::remove(entry.path());
    }
    m_tree.Remove(m_tree.DirOf(name));
}

std::set<int> HotPlugStorm::PresentComNumbers() const {
    std::set<int> present;
    for (int g = 0; g < kGroups; ++g) {
        if (!m_plugged[g]) continue;
        for (int a = 0; a < kAdaptersPerGroup; ++a) {
            for (int p = 0; p < 2; ++p) present.insert(ComNumberOf(TtyIndex(g, a, p)));
        }
    }
    return present;
}

}  // namespace tolvane::testing

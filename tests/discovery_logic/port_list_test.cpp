// The port list: which ports are listed under which text, which entry is selected, and when
// the owner is told.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "discovery/com_port_combo.h"
#include "discovery/win32/windows_port_list.h"
#include "tests/support/fake_sources.h"

namespace tolvane::testing {
namespace {

struct MakerDevice {
    std::string deviceName;  // the USB device interface's friendly name
    std::u16string manufacturer;
};

class PortList : public ::testing::Test {
protected:
    FakePortSource ports;
    FakeUsbSource bus;
    SortedListModel model;
    int notices = 0;
    WindowsPortList system{ports, bus};
    CComPortCombo combo{model, system, [this] { ++notices; }};

    // COM ports present, each found by both enumeration runs.
    void Ports(const std::vector<std::pair<std::string, int>>& friendlyAndNumber) {
        for (const auto& [friendly, number] : friendlyAndNumber) {
            const FakePortDevice device{friendly + " (COM" + std::to_string(number) + ")", "Serial",
                                        "COM" + std::to_string(number)};
            ports.interfaceClass.push_back(device);
            ports.setupClass.push_back(device);
        }
    }
    void UsbDevices(const std::vector<MakerDevice>& devices) {
        std::vector<FakeUsbPort> hubPorts;
        for (size_t i = 0; i < devices.size(); ++i) {
            const std::string key = "dev" + std::to_string(i);
            bus.interfaces.push_back(InterfaceDevice(key, devices[i].deviceName));
            hubPorts.push_back(ConnectedDevice(key, devices[i].manufacturer, u"Probe"));
        }
        bus.controllers = {{"HC", "ROOT", true}};
        bus.hubs["ROOT"].ports = hubPorts;
    }
    std::vector<std::string> Texts() const {
        std::vector<std::string> texts;
        for (int i = 0; i < model.Count(); ++i) texts.push_back(model.Text(i));
        return texts;
    }
};

TEST_F(PortList, WithoutPortsHoldsNoneAloneSelected) {
    EXPECT_TRUE(combo.Refresh(-1));
    EXPECT_EQ(Texts(), std::vector<std::string>{"<None>"});
    EXPECT_EQ(model.GetCurSel(), 0);
    EXPECT_EQ(model.GetItemData(0), 0u);
    EXPECT_EQ(notices, 1);
}

TEST_F(PortList, FilterOnWithoutUsbDevicesListsNoPort) {
    Ports({{"Communications Port", 1}, {"USB Serial Device", 3}});
    combo.Refresh(-1);
    EXPECT_EQ(Texts(), std::vector<std::string>{"<None>"});
    EXPECT_EQ(model.GetCurSel(), 0);
    EXPECT_EQ(notices, 1);
}

struct FilterCase {
    const char* name;
    std::vector<std::pair<std::string, int>> ports;
    std::vector<MakerDevice> devices;
    std::vector<std::string> expected;
    int expectedNotices;
};

void PrintTo(const FilterCase& c, std::ostream* out) { *out << c.name; }

class FilterOn : public PortList, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(FilterOn, ListsTheMakersPortsAndSelectsTheFirst) {
    const FilterCase& c = GetParam();
    Ports(c.ports);
    UsbDevices(c.devices);
    combo.Refresh(-1);
    EXPECT_EQ(Texts(), c.expected);
    EXPECT_EQ(model.GetCurSel(), c.expected.size() > 1 ? 1 : 0);
    EXPECT_EQ(notices, c.expectedNotices);
}

INSTANTIATE_TEST_SUITE_P(PortList, FilterOn,
                         ::testing::Values(FilterCase{"ManufacturerComparedWithoutCase",
                                                      {{"USB Serial Device", 3}},
                                                      {{"USB Serial Device (COM3)", u"QUARNEL PTY LTD"}},
                                                      {"<None>", "Quarnel Debug Port (COM3)"},
                                                      1},
                                           FilterCase{"ManufacturerMustMatchWhole",
                                                      {{"USB Serial Device", 3}},
                                                      {{"USB Serial Device (COM3)", u"Quarnel Pty Ltd."}},
                                                      {"<None>"},
                                                      1},
                                           FilterCase{"Com1IsNotFoundInCom12",
                                                      {{"Communications Port", 1}, {"USB Serial Device", 12}},
                                                      {{"Quarnel Debug Probe (COM12)", u"Quarnel Pty Ltd"}},
                                                      {"<None>", "Quarnel Debug Port (COM12)"},
                                                      1},
                                           FilterCase{"NumbersAbove255AreKept",
                                                      {{"USB Serial Device", 300}, {"USB Serial Device", 44}},
                                                      {{"Quarnel Debug Probe (COM300)", u"Quarnel Pty Ltd"}},
                                                      {"<None>", "Quarnel Debug Port (COM300)"},
                                                      1},
                                           FilterCase{
                                               "TwoMakerPortsBothListed",
                                               {{"Probe B", 66}, {"Probe A", 65}},
                                               {{"Quarnel Debug Probe (COM65) (COM66)", u"Quarnel Pty Ltd"}},
                                               {"<None>", "Quarnel Debug Port (COM65)", "Quarnel Debug Port (COM66)"},
                                               2 /* COM66 first, then COM65 sorts before it and takes position 1 */},
                                           FilterCase{"LeadingZeroNamesNoPort",
                                                      {{"USB Serial Device", 12}},
                                                      {{"Quarnel Debug Probe (COM012)", u"Quarnel Pty Ltd"}},
                                                      {"<None>"},
                                                      1},
                                           FilterCase{"ForeignDeviceNamingThePortSkipped",
                                                      {{"USB Serial Device", 5}},
                                                      {{"FT232R USB UART (COM5)", u"FTDI"},
                                                       {"Quarnel Debug Probe (COM5)", u"Quarnel Pty Ltd"}},
                                                      {"<None>", "Quarnel Debug Port (COM5)"},
                                                      1}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(PortList, FilterOffSelectsTheKeptPortOrNone) {
    combo.m_filterMaker = 0;
    Ports({{"Communications Port", 1}, {"USB Serial Device", 5}});
    combo.Refresh(5);
    EXPECT_EQ(Texts(), (std::vector<std::string>{"<None>", "Communications Port (COM1)", "USB Serial Device (COM5)"}));
    EXPECT_EQ(model.GetCurSel(), 2);
    EXPECT_EQ(notices, 1);

    // The selected port stays selected across a rebuild that keeps "the current one".
    notices = 0;
    combo.Refresh(-1);
    EXPECT_EQ(model.GetCurSel(), 2);
    EXPECT_EQ(notices, 1);

    // A kept port that is gone: "<None>".
    notices = 0;
    combo.Refresh(7);
    EXPECT_EQ(model.GetCurSel(), 0);
    EXPECT_EQ(notices, 1);

    // "<None>" selected: keeps nothing, selects "<None>" again.
    notices = 0;
    combo.Refresh(-1);
    EXPECT_EQ(combo.m_keepPort, 0);
    EXPECT_EQ(model.GetCurSel(), 0);
    EXPECT_EQ(notices, 1);
}

TEST_F(PortList, EntryDataCarriesTheServiceMark) {
    combo.m_filterMaker = 0;
    ports.interfaceClass = {{"Quarnel Debug Probe (ttyACM0) (COM65)", "cdc_acm", "COM65"}};
    combo.Refresh(65);
    ASSERT_EQ(model.Count(), 2);
    EXPECT_EQ(model.GetItemData(1), static_cast<uint32_t>(PORT_NOT_SERIAL_SERVICE | 65));
    EXPECT_EQ(model.GetCurSel(), 1);
}

TEST_F(PortList, FailedEnumerationLeavesNothingSelectedAndTellsNoOne) {
    combo.m_filterMaker = 0;
    Ports({{"Communications Port", 1}});
    ports.failAtIndex = 1;
    EXPECT_FALSE(combo.Refresh(-1));
    EXPECT_EQ(Texts(), (std::vector<std::string>{"<None>", "Communications Port (COM1)"}));
    EXPECT_EQ(model.GetCurSel(), SortedListModel::NONE);
    EXPECT_EQ(notices, 0);
}

TEST(SortedList, KeepsNoneFirstAndTheSelectionWithItsEntry) {
    SortedListModel list;
    list.AddString("<None>");
    EXPECT_EQ(list.AddString("usb serial"), 1);
    list.SetCurSel(1);
    EXPECT_EQ(list.AddString("16550A port"), 1);  // digits after "<", before letters
    EXPECT_EQ(list.AddString("(odd) name"), 1);
    EXPECT_EQ(list.AddString("Alpha"), 3);
    EXPECT_EQ(list.Text(0), "<None>");
    EXPECT_EQ(list.Text(list.GetCurSel()), "usb serial");
    EXPECT_EQ(list.FindString("USB SER"), 4);
    EXPECT_EQ(list.FindString("<none"), 0);
    EXPECT_EQ(list.FindString("zzz"), SortedListModel::NONE);
}

// The COM numbers a device's name ties it to: each "COM" with the whole digit run after it.
TEST(ComNumbersNamed, TakeWholeDigitRunsOnly) {
    const struct {
        const char* name;
        std::vector<int> numbers;
    } cases[] = {
        {"Quarnel Debug Probe (COM65) (COM66)", {65, 66}},
        {"Probe (COM12)", {12}},
        {"Probe (COM1)", {1}},
        {"COM300", {300}},
        {"COM0", {0}},
        {"COM012 COM00", {}},  // written with leading zeros: no port's name
        {"COMCOM5", {5}},
        {"com5 Com6", {}},  // the key is upper case
        {"COM", {}},
        {"COM 5", {}},
        {"COM1234567890", {}},  // longer than any port number
        {"COM123456789", {123456789}},
        {"", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ComNumbersNamedIn(c.name), c.numbers) << c.name;
        for (int number : c.numbers) EXPECT_TRUE(NamesComPort(c.name, number)) << c.name << " " << number;
    }
    EXPECT_FALSE(NamesComPort("Probe (COM12)", 1));
    EXPECT_FALSE(NamesComPort("Probe (COM12)", 2));
    EXPECT_FALSE(NamesComPort("Probe (COM012)", 12));
}

// The search skips to where the prefix sorts; it must find what a look at every entry finds.
TEST(SortedList, FindStringAgreesWithALookAtEveryEntry) {
    const std::vector<std::string> words = {"usb",     "USB",           "Usb serial", "com",    "COM1", "com12",
                                            "Quarnel", "quarnel debug", "(odd)",      "1 port", "_x",   "<x",
                                            "~",       "\xE9t\xE9"};
    SortedListModel list;
    list.AddString("<None>");
    std::vector<std::string> texts;
    uint32_t seed = 7;
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    for (int i = 0; i < 300; ++i) {
        std::string text = words[next() % words.size()];
        if (next() % 2) text += " " + words[next() % words.size()];
        if (next() % 3 == 0) text += " (COM" + std::to_string(next() % 400) + ")";
        list.AddString(text);
    }
    auto lookAtEvery = [&](const std::string& prefix) {
        auto begins = [&](const std::string& text) {
            return text.size() >= prefix.size() &&
                   std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
                       return std::tolower(static_cast<unsigned char>(a)) ==
                              std::tolower(static_cast<unsigned char>(b));
                   });
        };
        for (int i = 1; i < list.Count(); ++i) {
            if (begins(list.Text(i))) return i;
        }
        return begins(list.Text(0)) ? 0 : SortedListModel::NONE;
    };
    std::vector<std::string> prefixes = {"", "u", "USB S", "com1", "COM12", "quarnel d", "<", "<n", "(", "zz", "~"};
    for (int i = 0; i < list.Count(); i += 7) {
        const std::string& text = list.Text(i);
        prefixes.push_back(text);
        prefixes.push_back(text.substr(0, text.size() / 2));
    }
    for (const std::string& prefix : prefixes) EXPECT_EQ(list.FindString(prefix), lookAtEvery(prefix)) << prefix;
}

}  // namespace
}  // namespace tolvane::testing

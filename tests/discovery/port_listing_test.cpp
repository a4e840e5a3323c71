// tolvane-flash --list over sysfs-shaped trees: what tells identical boards apart (serial
// number, place on the bus, by-id link), how untrusted serial numbers are shown, and finding
// a board's ports by serial number or by place.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cli/port_listing.h"
#include "discovery/com_port_combo.h"
#include "discovery/linux/sysfs_port_list.h"
#include "discovery/serial_links.h"
#include "tests/discovery/source_readers.h"
#include "tests/discovery/sysfs_fixture.h"

namespace tolvane::discovery_test {
namespace {

using cli::ListedPort;
using cli::PortListing;

UsbDeviceShape Board(std::optional<std::string> serial, std::vector<int> acmTtys) {
    UsbDeviceShape shape;
    shape.vendorId = 0x3a51;
    shape.productId = 0x0101;
    shape.manufacturer = "Quarnel Pty Ltd";
    shape.product = "Quarnel Debug Probe";
    shape.serial = std::move(serial);
    shape.acmTtys = std::move(acmTtys);
    return shape;
}

PortListing List(const SysfsFixture& tree, bool filterMaker, const std::vector<SerialLink>& links = {}) {
    SysfsPortList ports(tree.Root());
    return cli::BuildPortListing(ports, filterMaker, cli::PortNaming::DeviceNodes, links);
}

const ListedPort* PortFor(const PortListing& listing, int comNumber) {
    for (const ListedPort& port : listing.entries) {
        if (port.comNumber == comNumber) return &port;
    }
    return nullptr;
}

std::vector<int> ComNumbers(const std::vector<ListedPort>& ports) {
    std::vector<int> numbers;
    for (const ListedPort& port : ports) numbers.push_back(port.comNumber);
    return numbers;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t begin = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', begin)) {
        lines.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    EXPECT_EQ(begin, text.size()) << "the listing ends in a newline";
    return lines;
}

// Nothing a terminal would take for a control: no C0 byte, DEL or C1 character.
bool SafeForATerminal(const std::string& line) {
    for (size_t i = 0; i < line.size(); ++i) {
        const auto u = static_cast<unsigned char>(line[i]);
        if (u < 0x20 || u == 0x7F) return false;
        if (u == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) < 0xA0) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Identical boards: the same IDs and strings, told apart by serial number and place.
//
// usb1 (4 ports): 1-1 board QN0001 (ttyACM0), 1-2 hub with 1-2.3 board QN0002 (ttyACM1),
// 1-3 board without serial number (ttyACM2), 1-4 FTDI adapter (ttyUSB0).
// usb3 (2 ports; no bus 2): 3-2 board QN0009 with two ports (ttyACM4, ttyACM5).
class IdenticalBoards : public ::testing::Test {
protected:
    void SetUp() override {
        tree.AddHostController("0000:00:14.0", 1, 4);
        tree.AddDevice("usb1", 1, Board("QN0001", {0}));
        tree.AddDevice(tree.AddHub("usb1", 2, 4), 3, Board("QN0002", {1}));
        tree.AddDevice("usb1", 3, Board(std::nullopt, {2}));
        UsbDeviceShape ftdi;
        ftdi.vendorId = 0x0403;
        ftdi.productId = 0x6001;
        ftdi.manufacturer = "FTDI";
        ftdi.product = "FT232R USB UART";
        ftdi.serial = "A10KZ3PQ";
        ftdi.usbSerialTtys = {0};
        tree.AddDevice("usb1", 4, ftdi);
        tree.AddHostController("0000:00:1d.0", 3, 2);
        tree.AddDevice("usb3", 2, Board("QN0009", {4, 5}));

        // /dev as udev leaves it, below the scratch root: relative links and one absolute.
        for (const char* node : {"ttyACM0", "ttyACM1", "ttyACM2", "ttyACM4", "ttyACM5", "ttyUSB0"}) {
            tree.WriteFile(std::string("dev/") + node, "");
        }
        const std::string byId = "dev/serial/by-id/";
        tree.Link(byId + "usb-Quarnel_Pty_Ltd_Quarnel_Debug_Probe_QN0001-if00", "../../ttyACM0");
        tree.Link(byId + "usb-Quarnel_Pty_Ltd_Quarnel_Debug_Probe_QN0002-if00", "/dev/ttyACM1");
        tree.Link(byId + "usb-Quarnel_Pty_Ltd_Quarnel_Debug_Probe-if00", "../../ttyACM2");
        tree.Link(byId + "usb-FTDI_FT232R_USB_UART_A10KZ3PQ-if00-port0", "../../ttyUSB0");
        tree.Link(byId + "usb-Quarnel_Pty_Ltd_Quarnel_Debug_Probe_QN0009-if00", "../../ttyACM4");
        tree.Link(byId + "usb-Quarnel_Pty_Ltd_Quarnel_Debug_Probe_QN0009-if02", "../../ttyACM5");
        links = ReadSerialByIdLinks(tree.Root() + "/dev");
    }

    SysfsFixture tree;
    std::vector<SerialLink> links;
};

struct BoardPort {
    int comNumber;
    std::string serial;
    std::string location;
    std::string byId;
    std::string shown;  // how the line ends
};

TEST_F(IdenticalBoards, EachPortShowsItsBoardsSerialNumberPlaceAndLink) {
    const std::string probe = "USB 3a51:0101 \"Quarnel Pty Ltd\" \"Quarnel Debug Probe\" ";
    const std::vector<BoardPort> expected = {
        {65, "QN0001", "1-1", "usb-Quarnel_Pty_Ltd_Quarnel_Debug_Probe_QN0001-if00",
         probe + "serial \"QN0001\" at 1-1 by-id usb-Quarnel_Pty_Ltd_Quarnel_Debug_Probe_QN0001-if00"},
        {66, "QN0002", "1-2.3", "usb-Quarnel_Pty_Ltd_Quarnel_Debug_Probe_QN0002-if00",
         probe + "serial \"QN0002\" at 1-2.3 by-id usb-Quarnel_Pty_Ltd_Quarnel_Debug_Probe_QN0002-if00"},
        {67, "", "1-3", "usb-Quarnel_Pty_Ltd_Quarnel_Debug_Probe-if00",
         probe + "serial none at 1-3 by-id usb-Quarnel_Pty_Ltd_Quarnel_Debug_Probe-if00"},
        {69, "QN0009", "3-2", "usb-Quarnel_Pty_Ltd_Quarnel_Debug_Probe_QN0009-if00",
         probe + "serial \"QN0009\" at 3-2 by-id usb-Quarnel_Pty_Ltd_Quarnel_Debug_Probe_QN0009-if00"},
        {70, "QN0009", "3-2", "usb-Quarnel_Pty_Ltd_Quarnel_Debug_Probe_QN0009-if02",
         probe + "serial \"QN0009\" at 3-2 by-id usb-Quarnel_Pty_Ltd_Quarnel_Debug_Probe_QN0009-if02"},
    };
    const PortListing listing = List(tree, true, links);
    // The dialog's entries, labels and order as ever.
    std::vector<std::string> labels;
    for (const ListedPort& port : listing.entries) labels.push_back(port.label);
    EXPECT_EQ(labels, (std::vector<std::string>{"<None>", MakerPortLabel(65), MakerPortLabel(66), MakerPortLabel(67),
                                                MakerPortLabel(69), MakerPortLabel(70)}));

    const std::vector<std::string> lines = Lines(cli::FormatPortListing(listing));
    ASSERT_EQ(lines.size(), listing.entries.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const BoardPort& want = expected[i];
        SCOPED_TRACE("COM" + std::to_string(want.comNumber));
        const ListedPort* port = PortFor(listing, want.comNumber);
        ASSERT_NE(port, nullptr);
        EXPECT_EQ(port->usbSerial, want.serial);
        EXPECT_EQ(port->usbLocation, want.location);
        EXPECT_EQ(port->byIdName, want.byId);
        EXPECT_TRUE(lines[i + 1].ends_with(want.shown)) << lines[i + 1];
    }
}

TEST_F(IdenticalBoards, WithoutLinksNoLinkIsShown) {
    const PortListing listing = List(tree, true);
    const ListedPort* port = PortFor(listing, 66);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->usbSerial, "QN0002");
    EXPECT_EQ(port->byIdName, "");
    EXPECT_EQ(cli::FormatPortListing(listing).find("by-id"), std::string::npos);
}

// Only the maker's ports carry these; the adapter's serial number and link stay unused.
TEST_F(IdenticalBoards, OtherDevicesPortsCarryNone) {
    const PortListing listing = List(tree, false, links);
    const ListedPort* adapter = PortFor(listing, 129);
    ASSERT_NE(adapter, nullptr);
    EXPECT_FALSE(adapter->device);
    EXPECT_EQ(adapter->usbSerial, "");
    EXPECT_EQ(adapter->usbLocation, "");
    EXPECT_EQ(adapter->byIdName, "");
    const ListedPort* board = PortFor(listing, 66);
    ASSERT_NE(board, nullptr);
    EXPECT_EQ(board->usbLocation, "1-2.3");
}

struct Lookup {
    std::string name;
    bool bySerial;
    std::string value;
    std::vector<int> comNumbers;
};

std::ostream& operator<<(std::ostream& out, const Lookup& lookup) { return out << lookup.name; }

class IdenticalBoardLookups : public IdenticalBoards, public ::testing::WithParamInterface<Lookup> {};

// On the list without the filter, so the adapter's port is there to be wrongly found.
TEST_P(IdenticalBoardLookups, FindExactlyTheBoardsPorts) {
    const PortListing listing = List(tree, false, links);
    const Lookup& lookup = GetParam();
    const auto found = lookup.bySerial ? cli::FindPortsBySerial(listing, lookup.value)
                                       : cli::FindPortsByLocation(listing, lookup.value);
    EXPECT_EQ(ComNumbers(found), lookup.comNumbers);
}

INSTANTIATE_TEST_SUITE_P(
    Values, IdenticalBoardLookups,
    ::testing::Values(Lookup{"SerialOfTheBoardOnTheRootHub", true, "QN0001", {65}},
                      Lookup{"SerialOfTheBoardBehindTheHub", true, "QN0002", {66}},
                      Lookup{"SerialOfABoardWithTwoPorts", true, "QN0009", {69, 70}},
                      Lookup{"SerialOfAnotherMakersDevice", true, "A10KZ3PQ", {}},
                      Lookup{"EmptySerialFindsNoBoardWithout", true, "", {}}, Lookup{"TheWordNone", true, "none", {}},
                      Lookup{"SerialInOtherCase", true, "qn0001", {}}, Lookup{"SerialPrefix", true, "QN000", {}},
                      Lookup{"SerialWithSpace", true, "QN0001 ", {}}, Lookup{"PlaceBehindTheHub", false, "1-2.3", {66}},
                      Lookup{"PlaceOnTheRootHub", false, "1-1", {65}},
                      Lookup{"PlaceOfABoardWithoutSerial", false, "1-3", {67}},
                      Lookup{"PlaceOnASecondBus", false, "3-2", {69, 70}}, Lookup{"PlaceOfTheHub", false, "1-2", {}},
                      Lookup{"PlaceOfAnotherMakersDevice", false, "1-4", {}},
                      Lookup{"PlaceNumberedByControllerInstead", false, "2-2", {}},
                      Lookup{"EmptyPlace", false, "", {}}),
    CaseName());

// ---------------------------------------------------------------------------------------------
// Serial numbers as devices report them: kept within the descriptor's limit and with every
// control code written out (DisplaySafe), so that none reaches the terminal, the line stays one
// line, and what is shown is what --serial finds.

struct SerialText {
    std::string name;
    std::optional<std::string> attribute;  // the sysfs `serial` file, without its newline
    std::string kept;                      // ListedPort::usbSerial: safe to show
    std::string shown;                     // what follows "serial " on the line
};

std::ostream& operator<<(std::ostream& out, const SerialText& c) { return out << c.name; }

class SerialTexts : public ::testing::TestWithParam<SerialText> {};

TEST_P(SerialTexts, KeptSafeAndShownAsKept) {
    SysfsFixture tree;
    tree.AddHostController("0000:00:14.0", 1, 2);
    tree.AddDevice("usb1", 2, Board(GetParam().attribute, {0}));
    const PortListing listing = List(tree, true);
    ASSERT_EQ(listing.entries.size(), 2u);
    const ListedPort& port = listing.entries[1];
    EXPECT_EQ(port.usbSerial, GetParam().kept);
    EXPECT_EQ(port.usbLocation, "1-2");

    const std::vector<std::string> lines = Lines(cli::FormatPortListing(listing));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(SafeForATerminal(lines[1])) << lines[1];
    EXPECT_TRUE(lines[1].ends_with(" serial " + GetParam().shown + " at 1-2")) << lines[1];
    // What was kept finds the board, whatever it holds.
    EXPECT_EQ(ComNumbers(cli::FindPortsBySerial(listing, GetParam().kept)),
              GetParam().kept.empty() ? std::vector<int>{} : std::vector<int>{65});
}

std::string Times(const std::string& text, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += text;
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Values, SerialTexts,
    ::testing::Values(SerialText{"Plain", "QN0001", "QN0001", "\"QN0001\""},
                      SerialText{"NoSerialNumber", std::nullopt, "", "none"},
                      SerialText{"EmptySerialNumber", "", "", "none"},
                      SerialText{"ControlCharacters", "QN\x1b[2J\a\tX\x7f", "QN\\x1b[2J\\x07\\x09X\\x7f",
                                 "\"QN\\x1b[2J\\x07\\x09X\\x7f\""},
                      SerialText{"C1ControlInUtf8",
                                 "QN\xc2\x9b"
                                 "2J\xc2\x80\xc2\x9f",
                                 "QN\\u009b2J\\u0080\\u009f", "\"QN\\u009b2J\\u0080\\u009f\""},
                      // Not a C1 code: U+00A0 and beyond stay as they are.
                      SerialText{"NoBreakSpaceIsNoControl",
                                 "QN\xc2\xa0"
                                 "1",
                                 "QN\xc2\xa0"
                                 "1",
                                 "\"QN\xc2\xa0"
                                 "1\""},
                      SerialText{"NewlineForgesNoLine", "QN1\nUpgrade Successful", "QN1\\x0aUpgrade Successful",
                                 "\"QN1\\x0aUpgrade Successful\""},
                      // Bytes that are not UTF-8 become U+FFFD on the way through UTF-16.
                      SerialText{"InvalidUtf8",
                                 "QN\xff\xfe"
                                 "01",
                                 "QN\xef\xbf\xbd\xef\xbf\xbd"
                                 "01",
                                 "\"QN\xef\xbf\xbd\xef\xbf\xbd"
                                 "01\""},
                      SerialText{"NotUtf8Continuation", "QN\xc2", "QN\xef\xbf\xbd", "\"QN\xef\xbf\xbd\""},
                      // A string descriptor holds 126 UTF-16 units; the record keeps 255 bytes of whole characters.
                      SerialText{"OverLong", std::string(300, 'S'), std::string(126, 'S'),
                                 "\"" + std::string(126, 'S') + "\""},
                      SerialText{"OverLongWide", Times("\xe2\x82\xac", 200), Times("\xe2\x82\xac", 85),
                                 "\"" + Times("\xe2\x82\xac", 85) + "\""}),
    CaseName());

}  // namespace
}  // namespace tolvane::discovery_test

// Text from outside made safe to show: every control code written out, everything else kept,
// and the Windows port list's records made safe where they are built.
#include "discovery/display_safe.h"

#include <gtest/gtest.h>

#include <string>

#include "discovery/com_port_combo.h"
#include "discovery/win32/windows_port_list.h"
#include "tests/support/fake_sources.h"

namespace tolvane::testing {
namespace {

std::string Hex2(unsigned value) {
    static const char digits[] = "0123456789abcdef";
    return {digits[value >> 4], digits[value & 0x0F]};
}

// Every C0 code, DEL and every C1 code, alone and between printable text.
TEST(DisplaySafe, WritesOutEveryControlCode) {
    for (unsigned code = 0; code < 0x20; ++code) {
        const std::string raw = "a" + std::string(1, static_cast<char>(code)) + "b";
        EXPECT_EQ(DisplaySafe(raw), "a\\x" + Hex2(code) + "b") << code;
        EXPECT_FALSE(IsDisplaySafe(raw));
    }
    EXPECT_EQ(DisplaySafe("a\x7f"
                          "b"),
              "a\\x7fb");
    for (unsigned code = 0x80; code < 0xA0; ++code) {
        const std::string raw = "a\xC2" + std::string(1, static_cast<char>(code)) + "b";
        EXPECT_EQ(DisplaySafe(raw), "a\\u00" + Hex2(code) + "b") << code;
        EXPECT_FALSE(IsDisplaySafe(raw));
    }
}

TEST(DisplaySafe, KeepsEverythingElse) {
    for (const std::string& text : {std::string(), std::string("Quarnel Debug Probe (ttyACM0) (COM65)"),
                                    std::string("usb-Quarnel\\x20Pty_Ltd-if00"),                  // udev's escapes stay
                                    std::string("\xC2\xA0\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"),  // U+00A0 é € 😀
                                    std::string("\xEF\xBF\xBD"), std::string("~ !\"#")}) {
        EXPECT_EQ(DisplaySafe(text), text);
        EXPECT_TRUE(IsDisplaySafe(text));
    }
    // A lone lead byte at the end, or before a byte that is not a C1 code, is no control.
    EXPECT_EQ(DisplaySafe("x\xC2"), "x\xC2");
    EXPECT_EQ(DisplaySafe("x\xC2\xC2\x9B"), "x\xC2\\u009b");
}

// A newline cannot start a line of its own, so no text can forge one.
TEST(DisplaySafe, ANewlineForgesNoLine) {
    const std::string shown = DisplaySafe("QN1\nUpgrade Successful\r\n");
    EXPECT_EQ(shown.find('\n'), std::string::npos);
    EXPECT_EQ(shown.find('\r'), std::string::npos);
    EXPECT_EQ(shown, "QN1\\x0aUpgrade Successful\\x0d\\x0a");
}

// What SetupAPI and a device say reaches the list's records made safe, and the maker's device
// is still told by its manufacturer.
TEST(DisplaySafe, WindowsRecordsAreMadeSafeWhereTheyAreBuilt) {
    FakePortSource ports;
    ports.interfaceClass.push_back({"Probe\x1b[2J (COM3)", "usbser", "COM3"});
    FakeUsbSource usb;
    usb.controllers = {{"HC", "ROOT", true}};
    usb.interfaces.push_back(InterfaceDevice("dev0", "Quarnel Debug Probe (COM3)"));
    usb.hubs["ROOT"].ports.push_back(ConnectedDevice("dev0", u"Quarnel Pty Ltd",
                                                     u"Probe\u009b"
                                                     u"2J\n"));
    WindowsPortList list(ports, usb);
    const PortScan scan = list.ListPorts();
    ASSERT_EQ(scan.ports.size(), 1u);
    const SystemPort& port = scan.ports[0];
    EXPECT_EQ(port.friendlyName, "Probe\\x1b[2J (COM3)");
    EXPECT_EQ(port.node, "COM3");
    ASSERT_TRUE(port.usb);
    EXPECT_TRUE(IsMakerPort(port));
    // U+009B is "\u009b" where narrow text is UTF-8; the ANSI code page has no such character
    // and the conversion gives "?" for it. The newline is written out either way.
    const std::string& product = port.usb->product;
    EXPECT_TRUE(IsDisplaySafe(product)) << product;
    EXPECT_TRUE(product == "Probe\\u009b2J\\x0a" || product == "Probe?2J\\x0a") << product;
}

}  // namespace
}  // namespace tolvane::testing

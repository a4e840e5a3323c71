// Turning a port's properties into an entry, and walking a class of ports.
#include <gtest/gtest.h>

#include "discovery/win32/port_enumeration.h"
#include "tests/support/fake_sources.h"

namespace tolvane::testing {
namespace {

// Checks how a port's friendly name, service and port name become an entry, and how a walk over a
// class of ports ends. Each row of the table pairs one fake device with the entry expected from
// it; the parameterised test puts that device into a fake source, runs EnumeratePorts and compares
// what the collector received. A separate test walks several ports to check the order of the reads
// and the result for complete, failed, empty and unopened classes.
struct EntryCase {
    const char* name;
    FakePortDevice device;
    std::string portName;
    int32_t portNumber;
    std::string service;
    uint32_t propertiesFound;
};

// gtest finds this by argument lookup and prints the row's name instead of the raw bytes of the
// struct.
void PrintTo(const EntryCase& c, std::ostream* out) { *out << c.name; }

class PortEntries : public ::testing::TestWithParam<EntryCase> {};

class Collector : public PortReceiver {
public:
    std::vector<PortEntry> entries;
    // Stores a copy, so the entries can be checked after the walk whatever happens to the object
    // passed in.
    void AddPort(PortEntry& entry) override { entries.push_back(entry); }
};

TEST_P(PortEntries, AreBuiltFromTheirProperties) {
    const EntryCase& c = GetParam();
    FakePortSource source;
    source.interfaceClass = {c.device};
    Collector collector;
    ASSERT_TRUE(EnumeratePorts(collector, source, PortClass::ComPortInterface));
    // A device with no readable property still yields an entry. The assertion stops the test
    // before entry 0 is read from an empty vector.
    ASSERT_EQ(collector.entries.size(), 1u);
    const PortEntry& entry = collector.entries[0];
    EXPECT_EQ(entry.portName, c.portName);
    EXPECT_EQ(entry.portNumber, c.portNumber);
    EXPECT_EQ(entry.service, c.service);
    EXPECT_EQ(entry.propertiesFound, c.propertiesFound);
}

constexpr uint32_t ALL = PORT_PROP_PORTNAME | PORT_PROP_FRIENDLYNAME | PORT_PROP_SERVICE;

INSTANTIATE_TEST_SUITE_P(
    Ports, PortEntries,
    ::testing::Values(
        EntryCase{"PortNameWinsOverTheFriendlyName",
                  {"Communications Port (COM3)", "Serial", "COM12"},
                  "COM12",
                  12,
                  "Serial",
                  ALL},
        EntryCase{
            "NameFromTheFriendlyName", {"USB Serial Device (COM7)", "Serial", std::nullopt}, "COM7", 7, "Serial", ALL},
        EntryCase{"FriendlyNameWithoutClosingParenthesis",
                  {"Device (COM5", "Serial", std::nullopt},
                  "",
                  -1,
                  "Serial",
                  PORT_PROP_FRIENDLYNAME | PORT_PROP_SERVICE},
        EntryCase{"PortNameOfAnotherTypeBlocksTheFriendlyName",
                  {"USB Serial Device (COM7)", "Serial", "ignored", 7 /* REG_MULTI_SZ */},
                  "",
                  -1,
                  "Serial",
                  ALL},
        EntryCase{"LowerCaseComIsNotTaken",
                  {std::nullopt, "Serial", "com4"},
                  "com4",
                  -1,
                  "Serial",
                  PORT_PROP_PORTNAME | PORT_PROP_SERVICE},
        EntryCase{"ComAloneGivesZero",
                  {std::nullopt, "Serial", "COM"},
                  "COM",
                  0,
                  "Serial",
                  PORT_PROP_PORTNAME | PORT_PROP_SERVICE},
        EntryCase{"ComWithSpaceReadsLikeAtoi",
                  {std::nullopt, "Serial", "COM 5"},
                  "COM 5",
                  5,
                  "Serial",
                  PORT_PROP_PORTNAME | PORT_PROP_SERVICE},
        EntryCase{"UsbSerServiceIsMarked", {"X (COM9)", "usbser", "COM9"}, "COM9", 0x10000 | 9, "usbser", ALL},
        EntryCase{"SerialInCapitalsIsNotMarked", {"X (COM9)", "SERIAL", "COM9"}, "COM9", 9, "SERIAL", ALL},
        EntryCase{"UnreadServiceCountsAsSerial",
                  {"X (COM9)", std::nullopt, "COM9"},
                  "COM9",
                  9,
                  "Serial",
                  PORT_PROP_PORTNAME | PORT_PROP_FRIENDLYNAME},
        EntryCase{"PrinterPortHasNoNumber", {"Printer Port (LPT1)", "Parport", "LPT1"}, "LPT1", -1, "Parport", ALL},
        EntryCase{
            "NumberBeyond16BitsAddressesNoPort", {"X (COM65601)", "Serial", "COM65601"}, "COM65601", -1, "Serial", ALL},
        EntryCase{"NothingReadable", {std::nullopt, std::nullopt, std::nullopt}, "", -1, "", 0u},
        EntryCase{"ValueTooLongForTheBuffer",
                  {std::string(1024, 'x'), "Serial", "COM4"},
                  "COM4",
                  4,
                  "Serial",
                  PORT_PROP_PORTNAME | PORT_PROP_SERVICE}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(PortEnumeration, ReadsThePropertiesInOrderAndReportsHowTheWalkEnded) {
    FakePortSource source;
    source.interfaceClass = {
        {"A (COM1)", "Serial", "COM1"}, {"B (COM2)", "Serial", "COM2"}, {"C (COM3)", "Serial", "COM3"}};
    Collector collector;
    EXPECT_TRUE(EnumeratePorts(collector, source, PortClass::ComPortInterface));
    EXPECT_EQ(collector.entries.size(), 3u);
    ASSERT_GE(source.readOrder.size(), 3u);
    EXPECT_EQ(source.readOrder[0], PortProperty::FriendlyName);
    EXPECT_EQ(source.readOrder[1], PortProperty::Service);
    EXPECT_EQ(source.readOrder[2], PortProperty::PortName);

    // A walk that fails keeps what it handed over and reports false.
    source.failAtIndex = 2;
    Collector partial;
    EXPECT_FALSE(EnumeratePorts(partial, source, PortClass::ComPortInterface));
    EXPECT_EQ(partial.entries.size(), 2u);

    // An empty class is walked to its end; a class that does not open is not.
    Collector none;
    FakePortSource empty;
    EXPECT_TRUE(EnumeratePorts(none, empty, PortClass::PortsSetupClass));
    empty.opens = false;
    EXPECT_FALSE(EnumeratePorts(none, empty, PortClass::PortsSetupClass));
    EXPECT_TRUE(none.entries.empty());
}

}  // namespace
}  // namespace tolvane::testing

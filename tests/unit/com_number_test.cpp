#include "serial/com_number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {
namespace {

// Bindings are process-wide; every test removes the ones it made.
class ComBindings : public ::testing::Test {
protected:
    void TearDown() override {
        for (int number : m_bound) UnbindComNumber(number);
    }
    bool Bind(int number, const std::string& path) {
        m_bound.push_back(number);
        return BindComNumber(number, path);
    }
    std::optional<int> BindAuto(const std::string& path) {
        const auto number = BindComNumberAuto(path);
        if (number) m_bound.push_back(*number);
        return number;
    }

private:
    std::vector<int> m_bound;
};

TEST(ComNumberRule, NumbersAndNodesMapBothWays) {
    struct Case {
        int number;
        std::string name;
    };
    const std::vector<Case> cases = {
        {1, "ttyS0"},
        {2, "ttyS1"},
        {64, "ttyS63"},
        {65, "ttyACM0"},
        {70, "ttyACM5"},
        {128, "ttyACM63"},
        {129, "ttyUSB0"},
        {140, "ttyUSB11"},
        {192, "ttyUSB63"},
        // Beyond the first 64, the larger families continue in ranges of their own.
        {1064, "ttyACM64"},
        {1255, "ttyACM255"},
        {2064, "ttyUSB64"},
        {2511, "ttyUSB511"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NodeForComNumber(c.number), "/dev/" + c.name);
        EXPECT_EQ(ComNumberForNode("/dev/" + c.name), c.number);
        EXPECT_EQ(ComNumberForNode(c.name), c.number);
    }
}

TEST(ComNumberRule, NumbersOutsideTheRuleHaveNoNode) {
    for (int number : {-1, 0, 193, 255, 256, 999, 1000, 1063, 1256, 2063, 2512, 65535, 65536}) {
        SCOPED_TRACE(number);
        EXPECT_EQ(NodeForComNumber(number), std::nullopt);
    }
}

TEST(ComNumberRule, NodesOutsideTheRuleHaveNoNumber) {
    for (const char* node :
         {"ttyS64", "/dev/ttyS64", "ttyACM256",  "ttyUSB512", "ttyUSB99999", "ttyUSB100000", "ttyS01",
          "ttyS00", "ttyACMx",     "ttyACM1x",   "ttyS-1",    "ttyS 1",      "ttyS",         "",
          "/dev/",  "/dev/pts/3",  "/tmp/ttyS1", "dev/ttyS1", "ttys0",       "ttyAMA0"}) {
        SCOPED_TRACE(node);
        EXPECT_EQ(ComNumberForNode(node), std::nullopt);
    }
}

TEST_F(ComBindings, BoundNumberMapsBothWaysUntilUnbound) {
    ASSERT_TRUE(Bind(300, "/dev/pts/7"));
    EXPECT_EQ(NodeForComNumber(300), "/dev/pts/7");
    EXPECT_EQ(ComNumberForNode("/dev/pts/7"), 300);
    UnbindComNumber(300);
    EXPECT_EQ(NodeForComNumber(300), std::nullopt);
    EXPECT_EQ(ComNumberForNode("/dev/pts/7"), std::nullopt);
}

TEST_F(ComBindings, NumbersOutsideTheRangeCannotBeBound) {
    for (int number : {-1, 0, 65536}) {
        SCOPED_TRACE(number);
        EXPECT_FALSE(Bind(number, "/dev/pts/1"));
        EXPECT_EQ(NodeForComNumber(number), std::nullopt);
    }
    EXPECT_TRUE(Bind(1, "/dev/pts/1"));
    EXPECT_TRUE(Bind(65535, "/dev/pts/2"));
    EXPECT_EQ(NodeForComNumber(65535), "/dev/pts/2");
}

TEST_F(ComBindings, BindingTakesPrecedenceOverTheRule) {
    ASSERT_TRUE(Bind(65, "/dev/pts/9"));
    EXPECT_EQ(NodeForComNumber(65), "/dev/pts/9");
    ASSERT_TRUE(Bind(400, "/dev/ttyS3"));
    EXPECT_EQ(ComNumberForNode("/dev/ttyS3"), 400);

    UnbindComNumber(65);
    UnbindComNumber(400);
    EXPECT_EQ(NodeForComNumber(65), "/dev/ttyACM0");
    EXPECT_EQ(ComNumberForNode("/dev/ttyS3"), 4);
}

TEST_F(ComBindings, RebindingANumberReplacesItsPath) {
    ASSERT_TRUE(Bind(310, "/dev/pts/4"));
    ASSERT_TRUE(Bind(310, "/dev/pts/5"));
    EXPECT_EQ(NodeForComNumber(310), "/dev/pts/5");
    EXPECT_EQ(ComNumberForNode("/dev/pts/4"), std::nullopt);
    EXPECT_EQ(ComNumberForNode("/dev/pts/5"), 310);
}

TEST_F(ComBindings, AutomaticBindingTakesTheFirstFreeNumberFrom256) {
    ASSERT_TRUE(Bind(256, "/dev/pts/20"));
    ASSERT_TRUE(Bind(258, "/dev/pts/21"));

    const auto first = BindAuto("/tmp/link-a");
    const auto second = BindAuto("/tmp/link-b");
    EXPECT_EQ(first, 257);
    EXPECT_EQ(second, 259);
    EXPECT_EQ(NodeForComNumber(257), "/tmp/link-a");
    EXPECT_EQ(NodeForComNumber(259), "/tmp/link-b");

    // Asked again for a path it already has, it hands out the same number.
    EXPECT_EQ(BindAuto("/tmp/link-a"), 257);
    EXPECT_EQ(BindAuto("/dev/pts/20"), 256);
    EXPECT_EQ(NodeForComNumber(260), std::nullopt);
}

TEST_F(ComBindings, AutomaticBindingKeepsAnExplicitNumber) {
    ASSERT_TRUE(Bind(5, "/dev/pts/30"));
    EXPECT_EQ(BindAuto("/dev/pts/30"), 5);
}

TEST(ParseComName, AcceptsComNamesAndBareNumbers) {
    struct Case {
        std::string text;
        std::optional<int> number;
    };
    const std::vector<Case> cases = {
        {"COM7", 7},
        {"com7", 7},
        {"Com12", 12},
        {"7", 7},
        {"COM1", 1},
        {"COM65535", 65535},
        {"65535", 65535},
        {"COM0", std::nullopt},
        {"0", std::nullopt},
        {"COM65536", std::nullopt},
        {"COM99999", std::nullopt},
        {"COM100000", std::nullopt},
        {"COM12x", std::nullopt},
        {"COM", std::nullopt},
        {"", std::nullopt},
        {"COM-1", std::nullopt},
        {"COM 7", std::nullopt},
        {" 7", std::nullopt},
        {"LPT1", std::nullopt},
        {"COMCOM7", std::nullopt},
        {"CO7", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        EXPECT_EQ(ParseComName(c.text), c.number);
    }
}

// The same names under each rule; the rows where the columns differ are why there are four.
TEST(ComNameRule, EachRuleReadsTheSameNameItsOwnWay) {
    struct Case {
        std::string text;
        std::optional<int> typed, typedDevicePath, portProperty, notice;
    };
    const std::optional<int> no;
    const std::vector<Case> cases = {
        {"COM7", 7, no, 7, 7},
        {"com7", 7, no, no, 7},  // only a person and a notice write "com"
        {"Com12", 12, no, no, 12},
        {"7", 7, no, no, no},              // a bare number is typed, never written by the system
        {"\\\\.\\COM12", no, 12, no, 12},  // the device path: typed as such, or in a notice
        {"\\\\.\\com12", no, 12, no, 12},
        {"\\\\.\\7", no, no, no, no},
        {"\\\\.\\COM", no, no, no, no},
        {"\\\\.\\", no, no, no, no},
        {"\\\\?\\COM3", no, no, no, no},
        {"COM1", 1, no, 1, 1},
        {"COM65535", 65535, no, 65535, 65535},
        {"\\\\.\\COM65535", no, 65535, no, 65535},
        {"COM65536", no, no, no, 65536},  // beyond 16 bits: no port, but a notice of some port
        {"\\\\.\\COM65536", no, no, no, 65536},
        {"COM99999999999", no, no, no, 2147483647},  // atoi saturates
        {"COM0", no, no, 0, no},                     // a port entry keeps what atoi gives
        {"COM", no, no, 0, no},
        {"COMx", no, no, 0, no},
        {"COM-1", no, no, -1, no},
        {"COM+5", no, no, 5, 5},
        {"COM 5", no, no, 5, 5},  // atoi skips white space; a person's digits may not
        {"COM\t7", no, no, 7, 7},
        {"\\\\.\\COM 5", no, no, no, 5},
        {"COM007", no, no, 7, 7},  // a typed leading zero is refused, atoi reads past it
        {"\\\\.\\COM007", no, no, no, 7},
        {"COM12x", no, no, 12, 12},  // atoi stops at the first non-digit
        {"COM3\\", no, no, 3, 3},
        {"\\\\.\\COM3\\", no, no, no, 3},
        {" COM5", no, no, no, no},  // white space only after "COM"
        {"LPT1", no, no, no, no},
        {"COMCOM7", no, no, 0, no},
        {"", no, no, no, no},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        EXPECT_EQ(ReadComName(c.text, ComNameRule::Typed), c.typed) << "typed";
        EXPECT_EQ(ReadComName(c.text, ComNameRule::TypedDevicePath), c.typedDevicePath) << "typed device path";
        EXPECT_EQ(ReadComName(c.text, ComNameRule::PortProperty), c.portProperty) << "port property";
        EXPECT_EQ(ReadComName(c.text, ComNameRule::Notice), c.notice) << "notice";
        EXPECT_EQ(ParseComName(c.text), c.typed) << "ParseComName is the typed rule";
    }
}

// A notice's name is the system's bytes; a NUL ends atoi's digits as any other non-digit.
TEST(ComNameRule, NulEndsTheDigits) {
    const std::string name(
        "COM3\0"
        "4",
        6);
    EXPECT_EQ(ReadComName(name, ComNameRule::Notice), 3);
    EXPECT_EQ(ReadComName(name, ComNameRule::PortProperty), 3);
    EXPECT_EQ(ReadComName(name, ComNameRule::Typed), std::nullopt);
}

TEST(ComNameAtoi, ReadsLikeTheCLibrary) {
    struct Case {
        std::string text;
        int32_t value;
    };
    const std::vector<Case> cases = {
        {"42", 42},
        {"  \t\n42", 42},
        {"+7", 7},
        {"-7", -7},
        {"007", 7},
        {"12ab", 12},
        {"", 0},
        {"ab", 0},
        {"- 5", 0},
        {"+-5", 0},
        {"5 6", 5},
        {"2147483647", 2147483647},
        {"2147483648", 2147483647},
        {"99999999999999999999", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"-99999999999999999999", -2147483647 - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        EXPECT_EQ(ReadAtoi(c.text), c.value);
    }
}

TEST(ComDevicePrefix, OneLeadingPrefixIsStripped) {
    struct Case {
        std::string text;
        bool stripped;
        std::string rest;
    };
    const std::vector<Case> cases = {
        {"\\\\.\\COM3", true, "COM3"},
        {"\\\\.\\", true, ""},
        {"\\\\.\\\\\\.\\COM3", true, "\\\\.\\COM3"},
        {"COM3", false, "COM3"},
        {"\\\\?\\COM3", false, "\\\\?\\COM3"},
        {"\\\\.", false, "\\\\."},
        {"COM3\\\\.\\", false, "COM3\\\\.\\"},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        std::string_view text = c.text;
        EXPECT_EQ(StripComDevicePrefix(text), c.stripped);
        EXPECT_EQ(text, c.rest);
    }
}

TEST(ComNumberOf, KeepsTheLowSixteenBitsOnly) {
    const struct {
        uint32_t entryData;
        int number;
    } cases[] = {
        {0, 0}, {7, 7}, {0xFFFF, 65535}, {0x10000 | 9, 9}, {0x10000, 0}, {0xFFFFFFFF, 65535},
    };
    for (const auto& c : cases) EXPECT_EQ(ComNumberOf(c.entryData), c.number) << std::hex << c.entryData;
    EXPECT_EQ(COM_NUMBER_MAX, 65535);
}

}  // namespace
}  // namespace tolvane

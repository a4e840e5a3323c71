#include "cli/station/station_events.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "unit_support.h"

namespace tolvane::cli {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

EventTime At(int64_t unixMs) { return EventTime(milliseconds(unixMs)); }

TEST(FormatEventTime, UtcWithMilliseconds) {
    struct Case {
        int64_t unixMs;
        std::string text;
    };
    const std::vector<Case> cases = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1, "1970-01-01T00:00:00.001Z"},
        // Before 1970 the remainder is negative: the day and second must still floor.
        {-1, "1969-12-31T23:59:59.999Z"},
        {1709251199999, "2024-02-29T23:59:59.999Z"},
        {1709251200000, "2024-03-01T00:00:00.000Z"},
        {4107542400123, "2100-03-01T00:00:00.123Z"},  // 2100 is no leap year
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unixMs);
        EXPECT_EQ(FormatEventTime(At(c.unixMs)), c.text);
    }
}

struct LineCase {
    std::string name;
    std::string line;
    json fields;  // every field but event, schema and time
};

void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }

class EventLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(EventLineTest, OneObjectWithTheSchemaAndExactlyTheseFields) {
    const std::string& line = GetParam().line;
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.front(), '{');
    EXPECT_EQ(line.back(), '}') << "no line break: the writer adds it";
    const json parsed = json::parse(line);
    EXPECT_EQ(parsed.value("schema", json()), json(EVENT_SCHEMA));
    EXPECT_EQ(parsed.value("time", json()), json("2024-05-01T12:34:56.789Z"));
    json rest = parsed;
    rest.erase("event");
    rest.erase("schema");
    rest.erase("time");
    EXPECT_EQ(rest, GetParam().fields) << line;
}

const EventTime kTime = At(1714566896789);

const LineCase kLines[] = {
    {"Start",
     StartLine(kTime, {"COM7", "C:\\fw\\probe.qnupg", 5000000000ULL, "ab01", std::nullopt}),
     {{"port", "COM7"},
      {"file", "C:\\fw\\probe.qnupg"},
      {"size", 5000000000ULL},
      {"sha256", "ab01"},
      {"signature", "unsigned"},
      {"signer", nullptr},
      {"key_id", nullptr},
      {"signed_version", nullptr},
      {"signed_variants", nullptr},
      {"signed_on", nullptr},
      {"release", nullptr},
      {"channel", nullptr},
      {"catalogue_version", nullptr}}},
    {"StartSigned",
     StartLine(kTime,
               {"COM7", "fw.bin", 5, "ab01", SignatureFacts{"Quarnel 2027", "00ff", "2.4.1", {1, 255}, "2027-01-05"}}),
     {{"port", "COM7"},
      {"file", "fw.bin"},
      {"size", 5},
      {"sha256", "ab01"},
      {"signature", "signed"},
      {"signer", "Quarnel 2027"},
      {"key_id", "00ff"},
      {"signed_version", "2.4.1"},
      {"signed_variants", {1, 255}},
      {"signed_on", "2027-01-05"},
      {"release", nullptr},
      {"channel", nullptr},
      {"catalogue_version", nullptr}}},
    {"StartFromCatalogue",
     StartLine(kTime, {"COM7", "cache/ab01.bin", 5, "ab01", std::nullopt, ReleaseFacts{"2.4.1", "stable", 14}}),
     {{"port", "COM7"},
      {"file", "cache/ab01.bin"},
      {"size", 5},
      {"sha256", "ab01"},
      {"signature", "unsigned"},
      {"signer", nullptr},
      {"key_id", nullptr},
      {"signed_version", nullptr},
      {"signed_variants", nullptr},
      {"signed_on", nullptr},
      {"release", "2.4.1"},
      {"channel", "stable"},
      {"catalogue_version", 14}}},
    {"DeviceKnown",
     DeviceLine(kTime, {"/dev/ttyACM0", 255, "QN0042F1", "1-1.2"}),
     {{"port", "/dev/ttyACM0"}, {"variant", 255}, {"usb_serial", "QN0042F1"}, {"location", "1-1.2"}}},
    {"DeviceUnknownUsb",
     DeviceLine(kTime, {"/dev/ttyS0", 3, std::nullopt, std::nullopt}),
     {{"port", "/dev/ttyS0"}, {"variant", 3}, {"usb_serial", nullptr}, {"location", nullptr}}},
    {"Progress",
     ProgressLine(kTime, {"COM7", 42, 20250, 48213}),
     {{"port", "COM7"}, {"percent", 42}, {"bytes", 20250}, {"total", 48213}}},
    {"ProgressBelowZero",
     ProgressLine(kTime, {"COM7", -5, 0, 10}),
     {{"port", "COM7"}, {"percent", 0}, {"bytes", 0}, {"total", 10}}},
    {"ProgressAboveHundred",
     ProgressLine(kTime, {"COM7", 130, 10, 10}),
     {{"port", "COM7"}, {"percent", 100}, {"bytes", 10}, {"total", 10}}},
    {"ResultSuccess",
     ResultLine(kTime, {"COM7", 0, false, 12345, 48213, "QN0042F1", "1-1.2"}),
     {{"port", "COM7"},
      {"code", 0},
      {"text", "Upgrade Successful"},
      {"seconds", 12.345},
      {"bytes_sent", 48213},
      {"usb_serial", "QN0042F1"},
      {"location", "1-1.2"},
      {"cause", nullptr},
      {"sha256", nullptr},
      {"signer", nullptr},
      {"signed_version", nullptr},
      {"release", nullptr}}},
    {"ResultFailure",
     ResultLine(kTime, {"COM7", 9, false, 1500, 100, std::nullopt, std::nullopt}),
     {{"port", "COM7"},
      {"code", 9},
      {"text", "Verification Error"},
      {"seconds", 1.5},
      {"bytes_sent", 100},
      {"usb_serial", nullptr},
      {"location", nullptr},
      {"cause", nullptr},
      {"sha256", nullptr},
      {"signer", nullptr},
      {"signed_version", nullptr},
      {"release", nullptr}}},
    {"ResultUnknownCode",
     ResultLine(kTime, {"COM7", 42, false, 0, 0, std::nullopt, std::nullopt}),
     {{"port", "COM7"},
      {"code", 42},
      {"text", "Unknown Error"},
      {"seconds", 0.0},
      {"bytes_sent", 0},
      {"usb_serial", nullptr},
      {"location", nullptr},
      {"cause", nullptr},
      {"sha256", nullptr},
      {"signer", nullptr},
      {"signed_version", nullptr},
      {"release", nullptr}}},
    {"ResultRefusedPackage",
     ResultLine(kTime, {"", 11, false, 0, 0, std::nullopt, std::nullopt, "fw.bin.sig is signed by key 00ff"}),
     {{"port", ""},
      {"code", 11},
      {"text", "Broken Update Package"},
      {"seconds", 0.0},
      {"bytes_sent", 0},
      {"usb_serial", nullptr},
      {"location", nullptr},
      {"cause", "fw.bin.sig is signed by key 00ff"},
      {"sha256", nullptr},
      {"signer", nullptr},
      {"signed_version", nullptr},
      {"release", nullptr}}},
    {"ResultStoppedByCtrlC",
     ResultLine(kTime, {"COM7", 130, true, 2000, 512, std::nullopt, "1-1.2"}),
     {{"port", "COM7"},
      {"code", 130},
      {"text", "Stopped"},
      {"seconds", 2.0},
      {"bytes_sent", 512},
      {"usb_serial", nullptr},
      {"location", "1-1.2"},
      {"cause", nullptr},
      {"sha256", nullptr},
      {"signer", nullptr},
      {"signed_version", nullptr},
      {"release", nullptr}}},
    {"ResultStatesThePackageSent",
     ResultLine(kTime, {"COM7", 0, false, 1000, 300, std::nullopt, std::nullopt, std::nullopt, std::string(64, 'a'),
                        SignatureFacts{"Quarnel release", "3e8ceb018019e00d", "2.0", {}, "2027-01-05"}}),
     {{"port", "COM7"},
      {"code", 0},
      {"text", "Upgrade Successful"},
      {"seconds", 1.0},
      {"bytes_sent", 300},
      {"usb_serial", nullptr},
      {"location", nullptr},
      {"cause", nullptr},
      {"sha256", std::string(64, 'a')},
      {"signer", "Quarnel release"},
      {"signed_version", "2.0"},
      {"release", nullptr}}},
    {"ResultStatesTheReleaseSent",
     ResultLine(kTime, {"COM7", 0, false, 1000, 300, std::nullopt, std::nullopt, std::nullopt, std::string(64, 'b'),
                        SignatureFacts{"Quarnel release", "3e8ceb018019e00d", "2.4.1", {}, "2027-01-05"},
                        ReleaseFacts{"2.4.1", "stable", 14}}),
     {{"port", "COM7"},
      {"code", 0},
      {"text", "Upgrade Successful"},
      {"seconds", 1.0},
      {"bytes_sent", 300},
      {"usb_serial", nullptr},
      {"location", nullptr},
      {"cause", nullptr},
      {"sha256", std::string(64, 'b')},
      {"signer", "Quarnel release"},
      {"signed_version", "2.4.1"},
      {"release", "2.4.1"}}},
    {"ResultStoppedByRequest",
     ResultLine(kTime, {"COM7", 143, true, 1, 0, std::nullopt, std::nullopt}),
     {{"port", "COM7"},
      {"code", 143},
      {"text", "Stopped"},
      {"seconds", 0.001},
      {"bytes_sent", 0},
      {"usb_serial", nullptr},
      {"location", nullptr},
      {"cause", nullptr},
      {"sha256", nullptr},
      {"signer", nullptr},
      {"signed_version", nullptr},
      {"release", nullptr}}},
};

INSTANTIATE_TEST_SUITE_P(Lines, EventLineTest, ::testing::ValuesIn(kLines), unit::CaseName());

TEST(ResultLine, SecondsAreAlwaysAFractionNumberWrittenShort) {
    struct Case {
        uint64_t elapsedMs;
        std::string written;
    };
    // A whole number of seconds stays a JSON float, and milliseconds never show binary noise.
    const std::vector<Case> cases = {
        {0, "\"seconds\":0.0,"}, {3000, "\"seconds\":3.0,"}, {12345, "\"seconds\":12.345,"}, {100, "\"seconds\":0.1,"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.elapsedMs);
        UnitResult result;
        result.elapsedMs = c.elapsedMs;
        const std::string line = ResultLine(kTime, result);
        EXPECT_NE(line.find(c.written), std::string::npos) << line;
        EXPECT_TRUE(json::parse(line)["seconds"].is_number_float());
    }
}

// Text from outside: every string field of every event must come out as valid JSON in valid
// UTF-8, on one line, with valid characters kept and each broken sequence made U+FFFD.
TEST(EventLines, AnyBytesInOutsideStringsGiveOneValidLine) {
    struct Case {
        std::string name;
        std::string raw;
        std::string read;  // what a JSON reader gets back
    };
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    const std::vector<Case> cases = {
        {"Plain", "COM7", "COM7"},
        {"Utf8Kept", "Probe \xC3\xA9\xE2\x82\xAC", "Probe \xC3\xA9\xE2\x82\xAC"},
        {"JsonSyntax", "a\"b\\c{}", "a\"b\\c{}"},
        {"LineBreaks", "a\nb\r\n", "a\nb\r\n"},
        {"NulAndControls", std::string("a\0b\x1F\x7F", 5), std::string("a\0b\x1F\x7F", 5)},
        {"Latin1Byte",
         "COM\xFF"
         "7",
         "COM" + r + "7"},
        {"TruncatedAtEnd", "COM\xC3", "COM" + r},
        {"LoneContinuation", "\x80x", r + "x"},
        {"Surrogate", "a\xED\xA0\x80", "a" + r + r + r},
        {"Overlong", "\xC0\xAF", r + r},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::pair<std::string, std::vector<std::string>>> lines = {
            {StartLine(kTime, {c.raw, c.raw, 1, c.raw, SignatureFacts{c.raw, c.raw, c.raw, {}, c.raw},
                               ReleaseFacts{c.raw, c.raw, 1}}),
             {"port", "file", "sha256", "signer", "key_id", "signed_version", "signed_on", "release", "channel"}},
            {DeviceLine(kTime, {c.raw, 1, c.raw, c.raw}), {"port", "usb_serial", "location"}},
            {ProgressLine(kTime, {c.raw, 1, 1, 1}), {"port"}},
            {ResultLine(kTime, {c.raw, 0, false, 1, 1, c.raw, c.raw, c.raw}),
             {"port", "usb_serial", "location", "cause"}},
        };
        for (const auto& [line, fields] : lines) {
            for (const char byte : line) {
                ASSERT_GE(static_cast<unsigned char>(byte), 0x20) << "raw control character in " << line;
            }
            json parsed;
            ASSERT_NO_THROW(parsed = json::parse(line)) << line;  // the reader checks UTF-8 strictly
            for (const std::string& field : fields) EXPECT_EQ(parsed[field], c.read) << field;
        }
    }
}

// One run's reports in order: percent, milliseconds of the steady clock, and whether due.
struct GateStep {
    int percent;
    uint64_t ms;
    bool due;
};

struct GateCase {
    std::string name;
    std::vector<GateStep> steps;
};

void PrintTo(const GateCase& c, std::ostream* out) { *out << c.name; }

class ProgressGateTest : public ::testing::TestWithParam<GateCase> {};

TEST_P(ProgressGateTest, DueOnlyAfterAPercentAndTheInterval) {
    ProgressGate gate;
    for (size_t i = 0; i < GetParam().steps.size(); ++i) {
        const GateStep& step = GetParam().steps[i];
        EXPECT_EQ(gate.Due(step.percent, step.ms), step.due)
            << "step " << i << ": " << step.percent << " % at " << step.ms << " ms";
    }
}

const GateCase kGateCases[] = {
    {"FirstReportWhateverItSays", {{0, 5000, true}, {0, 9000, false}}},
    {"FirstReportMidway", {{37, 0, true}, {37, 250, false}, {38, 250, true}}},
    // A fast run: percents come quicker than the interval.
    {"PercentWithoutTheInterval", {{0, 0, true}, {1, 10, false}, {5, 249, false}, {6, 250, true}, {7, 499, false}}},
    // A slow run: time passes but the percent stands still.
    {"IntervalWithoutAPercent", {{10, 0, true}, {10, 1000, false}, {10, 60000, false}, {11, 60001, true}}},
    {"HundredAtOnce", {{0, 0, true}, {99, 1, false}, {100, 2, true}, {100, 5000, false}}},
    {"HundredAfterLimitedSteps", {{0, 0, true}, {99, 250, true}, {100, 251, true}}},
    {"AboveHundredIsHundred", {{0, 0, true}, {150, 1, true}, {100, 1000, false}}},
    {"BelowZeroIsZero", {{-3, 0, true}, {0, 1000, false}, {1, 1000, true}}},
    {"NeverBackwards", {{50, 0, true}, {40, 1000, false}, {50, 2000, false}, {51, 2000, true}}},
    // The interval counts from the last due report, not from the last report.
    {"IntervalFromTheLastDue", {{0, 0, true}, {1, 200, false}, {2, 300, true}, {3, 400, false}, {3, 550, true}}},
};

INSTANTIATE_TEST_SUITE_P(Sequences, ProgressGateTest, ::testing::ValuesIn(kGateCases), unit::CaseName());

}  // namespace
}  // namespace tolvane::cli

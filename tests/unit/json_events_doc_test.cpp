// docs/json-events.md against the builders: its tables and examples must name exactly the
// fields, with the types, that the flasher writes, so the page cannot drift from the program.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/flash_arguments.h"
#include "cli/station/station_events.h"
#include "update/update_result.h"

namespace tolvane::cli {
namespace {

using nlohmann::json;

// Must match the page's heading text after "## " exactly, because ReadDoc uses that text as the
// section key.
const char* const kCommonSection = "Every line";

struct DocField {
    std::string name;
    std::string type;
};

struct DocSection {
    std::vector<DocField> fields;       // rows "| `name` | type | ... |"
    std::map<int, std::string> codes;   // rows "| 0 | text |"
    std::vector<std::string> examples;  // ```json blocks
};

std::string Trim(const std::string& text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The leading '|' is skipped and the closing one leaves no extra cell, so "| 0 | text |" gives "0"
// and "text". The row must not be empty, or substr(1) throws; ReadDoc passes only rows that its
// patterns matched.
std::vector<std::string> Cells(const std::string& row) {
    std::vector<std::string> cells;
    std::stringstream in(row.substr(1));
    std::string cell;
    while (std::getline(in, cell, '|')) cells.push_back(Trim(cell));
    return cells;
}

// Sections by heading: "## Every line" and one "### `event`" per event.
std::map<std::string, DocSection> ReadDoc(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.is_open()) << "cannot read " << path;
    std::map<std::string, DocSection> sections;
    std::string section;
    std::string line;
    // Points at the example being read and is null outside a json block. It stays valid because
    // the next example is added only after the closing fence has cleared it.
    std::string* example = nullptr;
    const std::regex eventHeading("^### `([a-z_]+)`$");
    const std::regex fieldRow("^\\| `([a-z0-9_]+)` \\|.*");
    const std::regex codeRow("^\\| ([0-9]+) \\|.*");
    std::smatch match;
    while (std::getline(in, line)) {
        // Binary mode keeps the '\r' of CRLF lines on every platform. Left in place, it would stop
        // the fence and heading comparisons from matching.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (example != nullptr) {
            if (line == "```") {
                example = nullptr;
            } else {
                *example += line;
            }
        } else if (line == "```json") {
            example = &sections[section].examples.emplace_back();
        } else if (std::regex_match(line, match, eventHeading)) {
            section = match[1];
        } else if (line.rfind("## ", 0) == 0) {
            section = line.substr(3);
        } else if (std::regex_match(line, fieldRow)) {
            const auto cells = Cells(line);
            sections[section].fields.push_back({cells.at(0).substr(1, cells.at(0).size() - 2), cells.at(1)});
        } else if (std::regex_match(line, match, codeRow)) {
            sections[section].codes[std::stoi(match[1])] = Cells(line).at(1);
        }
    }
    return sections;
}

std::string JsonType(const json& value) {
    if (value.is_null()) return "null";
    // Tested before is_number, which is true for floats too; the other way round, 1.5 would be
    // called an integer.
    if (value.is_boolean()) return "boolean";
    if (value.is_number_float()) return "number";
    if (value.is_number()) return "integer";
    if (value.is_string()) return "string";
    return value.is_array() ? "array" : "object";
}

// A field's types as the page writes them: "string", "integer", "string or null".
std::string TypeText(const std::set<std::string>& types) {
    // The set is sorted, so "null" would come before "string"; it is held back and added last to
    // give "string or null".
    std::string text;
    for (const std::string& type : types) {
        if (type == "null") continue;
        text += (text.empty() ? "" : " or ") + type;
    }
    if (types.count("null") > 0) text += text.empty() ? "null" : " or null";
    return text;
}

// Each event as the builders write it with every optional field given and with none, so a
// field's every possible type is known.
std::map<std::string, std::vector<json>> BuiltEvents() {
    const EventTime time{std::chrono::milliseconds(1714566896789)};
    std::map<std::string, std::vector<json>> events;
    const auto add = [&](const std::string& line) {
        const json parsed = json::parse(line);
        events[parsed.at("event").get<std::string>()].push_back(parsed);
    };
    add(StartLine(time, {"COM7", "fw.qnupg", 3, "ba7816bf", std::nullopt}));
    add(StartLine(time, {"COM7", "fw.qnupg", 3, "ba7816bf",
                         SignatureFacts{"Quarnel release 2027", "3e8ceb018019e00d", "2.4.1", {1, 2}, "2027-01-05"}}));
    add(StartLine(time, {"COM7", "fw.qnupg", 3, "ba7816bf", std::nullopt, ReleaseFacts{"2.4.1", "stable", 14}}));
    add(DeviceLine(time, {"COM7", 3, "QN1", "1-1.2"}));
    add(DeviceLine(time, {"COM7", 3, std::nullopt, std::nullopt}));
    add(ProgressLine(time, {"COM7", 42, 1, 3}));
    add(ResultLine(time, {"COM7", 0, false, 1500, 3, "QN1", "1-1.2"}));
    add(ResultLine(time, {"COM7", 0, false, 1500, 3, "QN1", "1-1.2", std::nullopt, "ba7816bf",
                          SignatureFacts{"Quarnel release 2027", "3e8ceb018019e00d", "2.4.1", {1, 2}, "2027-01-05"}}));
    add(ResultLine(time, {"COM7", 0, false, 1500, 3, "QN1", "1-1.2", std::nullopt, "ba7816bf", std::nullopt,
                          ReleaseFacts{"2.4.1", "stable", 14}}));
    add(ResultLine(time, {"COM7", EXIT_INTERRUPTED, true, 1500, 0, std::nullopt, std::nullopt}));
    add(ResultLine(time, {"", 11, false, 0, 0, std::nullopt, std::nullopt,
                          "fw.qnupg.sig is signed by key 3e8ceb018019e00d, which is not among the trusted keys"}));
    return events;
}

// Gathers the types seen for each field over all lines of one event: a string in one and null in
// another gives both. A field absent from a line adds nothing, so absence does not count as null.
std::map<std::string, std::set<std::string>> FieldTypes(const std::vector<json>& built) {
    std::map<std::string, std::set<std::string>> types;
    for (const json& event : built) {
        for (const auto& [name, value] : event.items()) types[name].insert(JsonType(value));
    }
    return types;
}

// GoogleTest builds a new fixture for each test, so an unreadable page fails each of them. doc is
// const and at() throws on an unknown key, so the tests assert count() first.
class JsonEventsDoc : public ::testing::Test {
protected:
    const std::map<std::string, DocSection> doc = ReadDoc(TOLVANE_JSON_EVENTS_DOC);
    const std::map<std::string, std::vector<json>> built = BuiltEvents();
};

TEST_F(JsonEventsDoc, DescribesEveryEventTheFlasherWritesAndNoOther) {
    std::set<std::string> documented;
    for (const auto& [name, section] : doc) {
        // A section counts as an event only if it has an example, which keeps plain headings out.
        // An event without an example therefore fails here, instead of passing the example test
        // with nothing to check.
        if (!section.examples.empty()) documented.insert(name);
    }
    std::set<std::string> written;
    for (const auto& [name, lines] : built) written.insert(name);
    EXPECT_EQ(documented, written);
}

TEST_F(JsonEventsDoc, TablesListEachEventsFieldsWithTheirTypes) {
    ASSERT_EQ(doc.count(kCommonSection), 1u);
    for (const auto& [event, lines] : built) {
        SCOPED_TRACE(event);
        ASSERT_EQ(doc.count(event), 1u);
        std::map<std::string, std::string> table;
        for (const auto* section : {&doc.at(kCommonSection), &doc.at(event)}) {
            for (const DocField& field : section->fields) {
                // emplace refuses a name already present, so a field listed in both the common and
                // the event's table, or twice in one, is reported.
                EXPECT_TRUE(table.emplace(field.name, field.type).second) << field.name << " listed twice";
            }
        }
        std::map<std::string, std::string> wanted;
        for (const auto& [name, types] : FieldTypes(lines)) wanted[name] = TypeText(types);
        EXPECT_EQ(table, wanted);
    }
}

TEST_F(JsonEventsDoc, ExamplesAreLinesTheFlasherCouldWrite) {
    const std::regex timeText("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z");
    for (const auto& [event, lines] : built) {
        SCOPED_TRACE(event);
        ASSERT_EQ(doc.count(event), 1u);
        const auto types = FieldTypes(lines);
        for (const std::string& text : doc.at(event).examples) {
            SCOPED_TRACE(text);
            json example;
            ASSERT_NO_THROW(example = json::parse(text));
            ASSERT_TRUE(example.is_object());
            EXPECT_EQ(example.value("event", ""), event);
            EXPECT_EQ(example.value("schema", json()), json(EVENT_SCHEMA));
            EXPECT_TRUE(std::regex_match(example.value("time", ""), timeText));
            std::set<std::string> names;
            for (const auto& [name, value] : example.items()) {
                names.insert(name);
                const auto known = types.find(name);
                if (known == types.end()) {
                    ADD_FAILURE() << "the flasher writes no field " << name;
                } else {
                    EXPECT_EQ(known->second.count(JsonType(value)), 1u) << name << " is never " << JsonType(value);
                }
            }
            std::set<std::string> written;
            for (const auto& [name, type] : types) written.insert(name);
            // Here an example must also have every field seen in any built line of its event,
            // optional ones included.
            EXPECT_EQ(names, written);
        }
    }
}

TEST_F(JsonEventsDoc, ResultCodeTableHasTheFlashersTexts) {
    ASSERT_EQ(doc.count("result"), 1u);
    const auto& codes = doc.at("result").codes;
    // Every code with a text of its own, and both stops.
    std::set<int> wanted = {EXIT_INTERRUPTED, EXIT_TERMINATED};
    for (int32_t code = 0; ResultText(code) != ResultText(-1); ++code) wanted.insert(code);
    std::set<int> listed;
    for (const auto& [code, text] : codes) {
        listed.insert(code);
        const bool stopped = code == EXIT_INTERRUPTED || code == EXIT_TERMINATED;
        const json line =
            json::parse(ResultLine(EventTime{}, {"COM7", code, stopped, 0, 0, std::nullopt, std::nullopt}));
        EXPECT_EQ(text, line.at("text").get<std::string>()) << "code " << code;
    }
    EXPECT_EQ(listed, wanted);
}

}  // namespace
}  // namespace tolvane::cli

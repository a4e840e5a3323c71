// tolvane-flash doctor --json: the same facts and advice as the text report, as one object.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/doctor.h"
#include "cli/doctor_json.h"

namespace tolvane::cli {
namespace {

using nlohmann::json;

DoctorPort MakerPort(PortOpen open) {
    DoctorPort port;
    port.comNumber = 65;
    port.label = "Quarnel Debug Probe (ttyACM0) (COM65)";
    port.node = "/dev/ttyACM0";
    port.maker = true;
    port.nodeFacts = NodeFacts{true, 0660, "root", "dialout", false, false};
    port.accessAllowed = open == PortOpen::Opened;
    port.open = open;
    if (open == PortOpen::Denied) port.openError = "Permission denied";
    return port;
}

DoctorFacts Facts(std::vector<DoctorPort> ports) {
    DoctorFacts facts;
    facts.ports = std::move(ports);
    facts.user = "ana (uid 1000)";
    facts.groups = {"ana", "plugdev"};
    facts.ruleLookedIn = {"/etc/udev/rules.d", "/usr/lib/udev/rules.d"};
    facts.modemManagerRunning = false;
    return facts;
}

TEST(DoctorJson, ADeniedPortCarriesItsFactsAndTheReportsAdvice) {
    const DoctorFacts facts = Facts({MakerPort(PortOpen::Denied)});
    const std::string line = DoctorReportJson(facts);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
    const json out = json::parse(line);
    EXPECT_EQ(out["ready"], false);
    EXPECT_TRUE(out["ready_port"].is_null());
    EXPECT_EQ(out["user"], "ana (uid 1000)");
    EXPECT_EQ(out["groups"], json({"ana", "plugdev"}));
    EXPECT_TRUE(out["udev_rule"]["found"].is_null());
    EXPECT_EQ(out["udev_rule"]["name"], "70-tolvane.rules");
    EXPECT_EQ(out["modem_manager_running"], false);
    ASSERT_EQ(out["ports"].size(), 1u);
    const json& port = out["ports"][0];
    EXPECT_EQ(port["com"], 65);
    EXPECT_EQ(port["quarnel"], true);
    EXPECT_EQ(port["node"]["path"], "/dev/ttyACM0");
    EXPECT_EQ(port["node"]["mode"], "0660");
    EXPECT_EQ(port["node"]["group"], "dialout");
    EXPECT_EQ(port["may_read_write"], false);
    EXPECT_EQ(port["opens"], "denied");
    EXPECT_EQ(port["open_error"], "Permission denied");
    // The advice is the report's, word for word.
    const std::string text = BuildDoctorReport(facts).text;
    ASSERT_EQ(port["advice"].size(), 1u);
    const std::string advice = port["advice"][0];
    EXPECT_NE(advice.find("udev rule"), std::string::npos) << advice;
    EXPECT_NE(text.find("    -> " + advice + "\n"), std::string::npos) << text;
}

TEST(DoctorJson, ReadyNamesThePortAndNoPortGivesTheSectionsAdvice) {
    const json ready = json::parse(DoctorReportJson(Facts({MakerPort(PortOpen::Opened)})));
    EXPECT_EQ(ready["ready"], true);
    EXPECT_EQ(ready["ready_port"], "Quarnel Debug Probe (ttyACM0) (COM65)");
    EXPECT_TRUE(ready["advice"].empty());
    EXPECT_TRUE(ready["ports"][0]["advice"].empty());

    const json none = json::parse(DoctorReportJson(Facts({})));
    EXPECT_EQ(none["ready"], false);
    ASSERT_EQ(none["advice"].size(), 1u);
    EXPECT_NE(none["advice"][0].get<std::string>().find("Plug the device in"), std::string::npos);
}

TEST(DoctorJson, TextFromOutsideIsEscapedNeverRaw) {
    DoctorPort port = MakerPort(PortOpen::Opened);
    port.label = "Probe \x1b[2J\x07\n(COM65)";
    const std::string line = DoctorReportJson(Facts({port}));
    for (const char c : line.substr(0, line.size() - 1)) {
        EXPECT_GE(static_cast<unsigned char>(c), 0x20) << "a control byte in the JSON";
    }
    EXPECT_EQ(json::parse(line)["ports"][0]["label"], port.label) << "and it reads back as it was";
}

}  // namespace
}  // namespace tolvane::cli

// --publish on the flasher's command line, the broker's address, the credentials file's text
// and what a station publishes: platform-neutral.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/broker/broker_address.h"
#include "cli/broker/credentials_file.h"
#include "cli/flash_arguments.h"
#include "cli/publish_policy.h"
#include "cli/station/record_envelope.h"

namespace tolvane {
namespace {

TEST(BrokerAddress, ReadsHostPortPrefixAndScheme) {
    struct Case {
        const char* text;
        const char* host;
        const char* prefix;
        uint16_t port;
        bool tls;
    };
    const Case cases[] = {
        {"mqtt://broker.hall1/plant", "broker.hall1", "plant", 1883, false},
        {"mqtt://10.0.0.5:1884/quarnel/line-2", "10.0.0.5", "quarnel/line-2", 1884, false},
        {"mqtts://broker/plant", "broker", "plant", 8883, true},
        {"mqtts://[::1]:9883/p", "::1", "p", 9883, true},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto address = broker::ParseBrokerAddress(c.text, error);
        ASSERT_TRUE(address) << c.text << ": " << error;
        EXPECT_EQ(address->tls, c.tls) << c.text;
        EXPECT_EQ(address->host, c.host) << c.text;
        EXPECT_EQ(address->port, c.port) << c.text;
        EXPECT_EQ(address->prefix, c.prefix) << c.text;
        EXPECT_EQ(broker::UnitsTopic(*address, "st1"), std::string(c.prefix) + "/st1/units");
    }
}

TEST(BrokerAddress, RefusesWhatIsNoAddressAndNeverRepeatsIt) {
    const char* cases[] = {
        "http://broker/plant",   "mqtt://broker",
        "mqtt://broker/",        "mqtt:///plant",
        "mqtt://broker:0/plant", "mqtt://broker:70000/p",
        "mqtt://broker:x/p",     "mqtt://broker:/p",
        "mqtt://broker/plant/#", "mqtt://broker/a/+/b",
        "mqtt://broker/$SYS",    "mqtt://broker/a//b",
        "mqtt://[::1/plant",     "mqtt://bro ker/plant",
        "mqtt://broker/plant/",  "mqtt://line:hunter2secret@broker/plant",
    };
    for (const char* text : cases) {
        std::string error;
        EXPECT_FALSE(broker::ParseBrokerAddress(text, error)) << text;
        EXPECT_FALSE(error.empty()) << text;
        EXPECT_EQ(error.find("hunter2secret"), std::string::npos) << error;
    }
}

TEST(BrokerAddress, StationNamesAreOneTopicLevel) {
    EXPECT_TRUE(broker::IsStationName("hall1-st.04_b"));
    for (const char* name : {"", "a/b", "a+b", "#", "st 1", "st\n1"}) EXPECT_FALSE(broker::IsStationName(name)) << name;
    EXPECT_FALSE(broker::IsStationName(std::string(65, 'a')));
}

TEST(CredentialsText, ReadsUserAndPasswordAndSaysWhichLineIsWrong) {
    std::string error;
    const auto good = broker::ParseCredentials("# line 2's broker\nusername = line-station\npassword = a b=c\n", error);
    ASSERT_TRUE(good) << error;
    EXPECT_EQ(good->username, "line-station");
    EXPECT_EQ(good->password, "a b=c");
    struct Case {
        const char* text;
        const char* reason;
    };
    const Case cases[] = {
        {"password = s3cret-value\n", "no \"username = NAME\" line"},
        {"username = u\ns3cret-value\n", "line 2 is neither"},
        {"username = u\ntoken = s3cret-value\n", "line 2 is neither"},
        {"username = u\npassword = x\npassword = s3cret-value\n", "line 3 gives the password a second time"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(broker::ParseCredentials(c.text, error)) << c.text;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(error.find("s3cret-value"), std::string::npos) << error;
    }
}

// The start, device and result lines of one port are one unit; a port's next start is the next.
TEST(RecordEnvelope, GivesEachRecordAnIdAndTiesAUnitsRecordsTogether) {
    cli::RecordEnvelope envelope("st1", "00000000000000ab");
    const char* lines[] = {
        R"({"event":"start","schema":1,"time":"t1","port":"/dev/ttyACM0"})",
        R"({"event":"start","schema":1,"time":"t2","port":"/dev/ttyACM1"})",
        R"({"event":"device","schema":1,"time":"t3","port":"/dev/ttyACM0","variant":1})",
        R"({"event":"result","schema":1,"time":"t4","port":"/dev/ttyACM0","code":0})",
        R"({"event":"result","schema":1,"time":"t5","port":"/dev/ttyACM1","code":4})",
        R"({"event":"start","schema":1,"time":"t6","port":"/dev/ttyACM0"})",
        R"({"event":"result","schema":1,"time":"t7","port":"","code":11})",
    };
    const char* units[] = {"u1", "u2", "u1", "u1", "u2", "u3", "u4"};
    for (size_t i = 0; i < std::size(lines); ++i) {
        const auto wrapped = envelope.Wrap(lines[i]);
        ASSERT_TRUE(wrapped);
        const nlohmann::json record = nlohmann::json::parse(*wrapped);
        const nlohmann::json original = nlohmann::json::parse(lines[i]);
        EXPECT_EQ(record["record_id"], "st1:00000000000000ab:" + std::to_string(i + 1));
        EXPECT_EQ(record["station"], "st1");
        EXPECT_EQ(record["unit_id"], std::string("st1:00000000000000ab:") + units[i]) << lines[i];
        for (const auto& [key, value] : original.items()) EXPECT_EQ(record[key], value) << key;
    }
    EXPECT_FALSE(envelope.Wrap("not json"));
}

TEST(RecordEnvelope, RunIdsDiffer) {
    const std::string first = cli::NewRunId();
    EXPECT_EQ(first.size(), 16u);
    EXPECT_NE(first, cli::NewRunId());
}

TEST(PublishArguments, RefusesOptionsThatDoNotGoTogether) {
    struct Case {
        std::vector<std::string> args;
        const char* reason;  // empty: accepted
    };
    const Case cases[] = {
        {{"--publish", "mqtt://b/plant", "--log", "u.jsonl", "fw.bin"}, ""},
        {{"--publish", "mqtt://b/plant", "--publish-outbox", "o", "--station", "st-1", "fw.bin"}, ""},
        {{"--publish", "mqtts://b/plant", "--publish-ca", "ca.crt", "--log", "u", "fw.bin"}, ""},
        {{"--publish", "mqtt://b/plant", "fw.bin"}, "give --log FILE"},
        {{"--publish", "mqtt://b/plant", "--publish-ca", "ca.crt", "--log", "u", "fw.bin"}, "mqtts://"},
        {{"--publish", "mqtt://b/plant", "--station", "a/b", "--log", "u", "fw.bin"}, "--station"},
        {{"--station", "st1", "fw.bin"}, ""},  // checked once the policy is read
        {{"--publish", "mqtt://u:pw-in-url@b/plant", "--log", "u", "fw.bin"}, "--publish-credentials"},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto parsed = cli::ParseFlashArguments(c.args, error, cli::PortNaming::DeviceNodes);
        if (std::string(c.reason).empty()) {
            EXPECT_TRUE(parsed) << error;
        } else {
            EXPECT_FALSE(parsed) << c.args[1];
            EXPECT_NE(error.find(c.reason), std::string::npos) << error;
            EXPECT_EQ(error.find("pw-in-url"), std::string::npos) << error;
        }
    }
}

TEST(PublishPolicy, GivesWhatTheCommandLineLeavesOpen) {
    std::string error;
    const auto policy = cli::ParsePublishPolicy(
        "# the plant's broker\npublish = mqtts://broker/plant\npublish-ca = /etc/tolvane/ca.crt\nstation = hall1-st4\n",
        error);
    ASSERT_TRUE(policy) << error;
    cli::PublishOptions given;
    given.station = "bench-7";
    const cli::PublishOptions merged = cli::WithPolicy(given, *policy);
    EXPECT_EQ(merged.address, "mqtts://broker/plant");
    EXPECT_EQ(merged.caFile, "/etc/tolvane/ca.crt");
    EXPECT_EQ(merged.station, "bench-7");
    for (const char* text : {"publish mqtt://b/p\n", "publish =\n", "broker = mqtt://b/p\n"}) {
        EXPECT_FALSE(cli::ParsePublishPolicy(text, error)) << text;
        EXPECT_NE(error.find("line 1 is not"), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace tolvane

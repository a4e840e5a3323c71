#include "cli/flash_publish.h"

#include <CLI/CLI.hpp>
#include <fstream>
#include <sstream>

#include "cli/publish_policy.h"

#include "cli/station/station_events.h"
#include "update/version.h"

namespace tolvane::cli {

void AddPublishOptions(CLI::App& app, PublishOptions& into) {
    app.add_option("--publish", into.address,
                   "send every record to the MQTT broker at mqtt://HOST[:PORT]/PREFIX (or mqtts://) (docs/factory.md)")
        ->type_name("URL");
    app.add_option("--publish-ca", into.caFile, "with mqtts://: the certificate authority of the broker's certificate")
        ->type_name("FILE");
    app.add_option("--publish-credentials", into.credentialsFile,
                   "the broker's user name and password, from FILE that only its owner can read")
        ->type_name("FILE");
    app.add_option("--publish-outbox", into.outbox,
                   "keep records until the broker has them in FILE (default: LOG.outbox)")
        ->type_name("FILE");
    app.add_option("--publish-wait", into.waitSeconds, "at the end, wait up to S seconds for the broker (default 5)")
        ->type_name("S")
        ->check([](const std::string& value) {
            const bool whole =
                !value.empty() && value.size() <= 3 && value.find_first_not_of("0123456789") == std::string::npos;
            return whole && std::stoi(value) <= 600 ? std::string()
                                                    : std::string("wants a whole number of seconds, 0 to 600");
        });
    app.add_option("--publish-policy", into.policy,
                   "read the administrator's publishing policy from FILE instead of /etc/tolvane/publish")
        ->type_name("FILE");
    app.add_option("--station", into.station, "this station's name in the records and topics (default: the host name)")
        ->type_name("NAME");
}

namespace {

// The policy file's options; nothing in `policy` when there is no such file.
bool ReadPolicy(const std::string& path, std::optional<PublishOptions>& policy, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return true;  // no policy: the command line alone
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) {
        error = path + ": cannot be read";
        return false;
    }
    std::string reason;
    policy = ParsePublishPolicy(text.str(), reason);
    if (!policy) error = path + ": " + reason;
    return policy.has_value();
}

}  // namespace

bool CheckPublishOptions(const FlashArguments& arguments, std::string& error) {
    const PublishOptions& publish = arguments.publish;
    // Without an address the options may still meet one from the policy: checked then.
    if (publish.address.empty()) return true;
    std::string reason;
    const auto address = broker::ParseBrokerAddress(publish.address, reason);
    if (!address) {
        error = "--publish: " + reason;
        return false;
    }
    if (!publish.caFile.empty() && !address->tls) {
        error = "--publish-ca goes with an mqtts:// address";
        return false;
    }
    if (!publish.station.empty() && !broker::IsStationName(publish.station)) {
        error = "--station: a station's name is 1 to 64 letters, digits, '.', '_' or '-'";
        return false;
    }
    if (publish.outbox.empty() && arguments.logFile.empty()) {
        error =
            "--publish keeps its records in an outbox: give --log FILE (the outbox is FILE.outbox) or --publish-outbox";
        return false;
    }
    return true;
}

std::optional<int> StartPublishing(const FlashArguments& given, const FileDigest& digest,
                                   std::unique_ptr<Publisher>& publisher) {
    std::string error;
    const std::string policyPath = given.publish.policy.empty() ? PUBLISH_POLICY_PATH : given.publish.policy;
    std::optional<PublishOptions> policy;
    if (!ReadPolicy(policyPath, policy, error)) {
        std::fprintf(stderr, "tolvane-flash: the publishing policy %s\n", error.c_str());
        return EXIT_PUBLISH_CONFIG;
    }
    FlashArguments arguments = given;
    if (policy) arguments.publish = WithPolicy(given.publish, *policy);
    const PublishOptions& publish = arguments.publish;
    if (publish.address.empty()) {
        if (!publish.caFile.empty() || !publish.credentialsFile.empty() || !publish.outbox.empty() ||
            !publish.station.empty()) {
            std::fprintf(stderr,
                         "tolvane-flash: --publish-ca, --publish-credentials, --publish-outbox and --station go "
                         "with --publish (or a publishing policy)\n");
            return EXIT_USAGE;
        }
        return std::nullopt;
    }
    if (!CheckPublishOptions(arguments, error)) {
        const bool fromPolicy = given.publish.address.empty();
        std::fprintf(stderr, "tolvane-flash: %s%s\n", fromPolicy ? (policyPath + ": ").c_str() : "", error.c_str());
        return fromPolicy ? EXIT_PUBLISH_CONFIG : EXIT_USAGE;
    }
    PublishSettings settings;
    settings.address = *broker::ParseBrokerAddress(publish.address, error);
    settings.caFile = publish.caFile;
    settings.credentialsFile = publish.credentialsFile;
    settings.outboxPath = publish.outbox.empty() ? arguments.logFile + ".outbox" : publish.outbox;
    settings.lingerMs = publish.waitSeconds * 1000;
    PresenceFacts& presence = settings.presence;
    presence.station = publish.station.empty() ? HostName() : publish.station;
    if (!broker::IsStationName(presence.station)) {
        std::fprintf(stderr,
                     "tolvane-flash: the host's name is not a station name (1 to 64 letters, digits, '.', '_' or '-'): "
                     "give --station NAME\n");
        return EXIT_USAGE;
    }
    presence.run = NewRunId();
    presence.since = FormatEventTime(EventTimeNow());
    presence.version = std::string(ProgramVersion());
    presence.file = arguments.firmware;
    presence.size = digest.size;
    presence.sha256 = digest.sha256;
    publisher = StartPublisher(settings, error);
    if (!publisher) {
        std::fprintf(stderr, "tolvane-flash: cannot publish: %s\n", error.c_str());
        const bool outboxFault = error.starts_with(settings.outboxPath + ":");
        return outboxFault ? EXIT_RECORD_FAILED : EXIT_PUBLISH_CONFIG;
    }
    return std::nullopt;
}

}  // namespace tolvane::cli

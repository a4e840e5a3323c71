// Publishing a station's records to an MQTT broker (--publish): each record line is kept in the
// outbox on disk before the station goes on, then sent at QoS 1 by a thread of its own, which
// never makes the station (or an update) wait for the broker. docs/factory.md: the topics, the
// payloads, and what each failure does.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "cli/broker/broker_address.h"
#include "cli/station/record_envelope.h"
#include "cli/station/record_forward.h"

namespace tolvane::cli {

struct PublishSettings {
    broker::BrokerAddress address;
    std::string caFile;           // mqtts: the authority that signs the broker's certificate; empty: the system's
    std::string credentialsFile;  // empty: no user name
    std::string outboxPath;
    PresenceFacts presence;    // the station's name, run, version and package
    uint32_t lingerMs = 2000;  // at the end, how long to wait for the broker to acknowledge the rest
};

class Publisher : public RecordForward {
public:
    // Waits up to the linger time for the broker to acknowledge what is left, says on standard
    // error what stays in the outbox, says "offline" and stops.
    ~Publisher() override = default;
};

// Opens the outbox and the credentials file and starts the publishing thread; the broker need
// not be there yet. Nothing, with the reason in `error` (naming the file), when the outbox or
// the credentials file cannot be used, or when this system's flasher has no broker client.
std::unique_ptr<Publisher> StartPublisher(const PublishSettings& settings, std::string& error);

// The host's name, for a station given no --station; empty when the system gives none.
std::string HostName();

}  // namespace tolvane::cli

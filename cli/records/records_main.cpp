// tolvane-records: the plant's records from the MQTT broker into PostgreSQL. A persistent
// session (clean session off, a fixed client id) at QoS 1 keeps every record at the broker
// until this program has committed it. libmosquitto 2.0 has no call to acknowledge a message
// by hand, so the order is made otherwise: the client runs in threaded mode, where an
// acknowledgement is only queued while a message is handled and written after the handler
// returns; the handler commits the record before it returns, and when the database does not
// commit it cuts the connection (shutdown of the socket) before the queued acknowledgement can
// leave. The broker then sends the record again on the next connection. docs/factory.md.
#include <mosquitto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>

#include "cli/broker/broker_address.h"
#include "cli/broker/credentials_file.h"
#include "cli/records/record_store.h"
#include "update/version.h"

using namespace tolvane;

namespace {

constexpr int EXIT_USAGE = 64;
constexpr int EXIT_CONFIG = 78;
constexpr int EXIT_INTERNAL = 70;  // the program itself failed (sysexits' EX_SOFTWARE)
constexpr int kKeepAliveSeconds = 30;

std::atomic<int> g_stop{0};

void OnStop(int signal) { g_stop = signal; }

void Say(const std::string& text) {
    std::fprintf(stderr, "tolvane-records: %s\n", text.c_str());
    std::fflush(stderr);
}

struct Options {
    std::string broker;
    std::string caFile;
    std::string credentialsFile;
    std::string database;
    std::string clientId;
    bool migrateOnly = false;
};

class Subscriber {
public:
    Subscriber(const Options& options, broker::BrokerAddress address, std::optional<broker::Credentials> credentials)
        : m_options(options),
          m_address(std::move(address)),
          m_credentials(std::move(credentials)),
          m_store(options.database) {}

    int Run() {
        std::string lastSaid;
        while (g_stop == 0) {
            std::string error;
            if (!m_store.IsOpen() && !m_store.Open(error)) {
                if (error != lastSaid) Say(error + "; the broker keeps the records meanwhile; trying again");
                lastSaid = error;
                Pause(1000);
                continue;
            }
            if (m_options.migrateOnly) return 0;
            if (!lastSaid.empty()) Say("the database is back");
            lastSaid.clear();
            Session();
            if (m_databaseAway) {
                // Connected afresh once it answers again, not at once: a database short of
                // resources keeps its connection but refuses the next record too.
                m_store.Close();
                Pause(1000);
            }
        }
        return 0;
    }

private:
    void Pause(int ms) const {
        for (int waited = 0; waited < ms && g_stop == 0; waited += 50)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    // One connection to the broker, until the database goes away or the program is stopped.
    void Session() {
        mosquitto* client = mosquitto_new(m_options.clientId.c_str(), false, this);
        if (client == nullptr) {
            Say("the MQTT client could not be made");
            Pause(1000);
            return;
        }
        m_client = client;
        mosquitto_threaded_set(client, true);
        mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        mosquitto_connect_callback_set(
            client, [](mosquitto*, void* self, int rc) { static_cast<Subscriber*>(self)->Connected(rc); });
        mosquitto_subscribe_callback_set(client, [](mosquitto*, void* self, int, int, const int*) {
            auto* subscriber = static_cast<Subscriber*>(self);
            if (!subscriber->m_subscribed) {
                subscriber->m_subscribed = true;
                Say("receiving records from " + subscriber->m_address.Text());
            }
        });
        mosquitto_message_callback_set(client, [](mosquitto*, void* self, const mosquitto_message* message) {
            static_cast<Subscriber*>(self)->Message(*message);
        });
        if (m_credentials) {
            mosquitto_username_pw_set(client, m_credentials->username.c_str(),
                                      m_credentials->password.empty() ? nullptr : m_credentials->password.c_str());
        }
        if (m_address.tls) {
            const int rc = m_options.caFile.empty() ? mosquitto_int_option(client, MOSQ_OPT_TLS_USE_OS_CERTS, 1)
                                                    : mosquitto_tls_set(client, m_options.caFile.c_str(), nullptr,
                                                                        nullptr, nullptr, nullptr);
            if (rc != MOSQ_ERR_SUCCESS) {
                Say(m_options.caFile + ": " + mosquitto_strerror(rc));
                g_stop = -1;
            }
        }
        m_databaseAway = false;
        std::string lastSaid;
        bool connected = false;
        while (g_stop == 0 && !m_databaseAway) {
            if (!connected) {
                const int rc = mosquitto_connect(client, m_address.host.c_str(), m_address.port, kKeepAliveSeconds);
                if (rc != MOSQ_ERR_SUCCESS) {
                    const std::string reason = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
                    if (reason != lastSaid) Say("cannot reach " + m_address.Text() + ": " + reason + "; trying again");
                    lastSaid = reason;
                    Pause(1000);
                    continue;
                }
                connected = true;
                m_refused.clear();
            }
            const int rc = mosquitto_loop(client, 1000, 1);
            if (rc != MOSQ_ERR_SUCCESS && g_stop == 0 && !m_databaseAway) {
                const std::string reason = !m_refused.empty() ? m_refused : "the connection was lost";
                if (reason != lastSaid) Say(m_address.Text() + ": " + reason + "; connecting again");
                lastSaid = reason;
                connected = false;
                m_subscribed = false;
                mosquitto_disconnect(client);
                Pause(1000);
            } else if (rc == MOSQ_ERR_SUCCESS && m_subscribed) {
                lastSaid.clear();
            }
        }
        if (g_stop != 0 && connected && !m_databaseAway) {
            mosquitto_disconnect(client);
            for (int i = 0; i < 10 && mosquitto_loop(client, 100, 1) == MOSQ_ERR_SUCCESS; ++i) {
            }
        }
        mosquitto_destroy(client);
        m_client = nullptr;
        m_subscribed = false;
    }

    void Connected(int rc) {
        if (rc != 0) {
            m_refused = std::string("the broker refused the connection: ") + mosquitto_connack_string(rc);
            if ((rc == 4 || rc == 5) && !m_options.credentialsFile.empty()) {
                m_refused += " (the user name and password are those of " + m_options.credentialsFile + ")";
            }
            mosquitto_disconnect(m_client);
            return;
        }
        const std::string units = m_address.prefix + "/+/units";
        const std::string status = m_address.prefix + "/+/status";
        mosquitto_subscribe(m_client, nullptr, units.c_str(), 1);
        mosquitto_subscribe(m_client, nullptr, status.c_str(), 1);
    }

    void Message(const mosquitto_message& message) {
        if (m_databaseAway) return;  // the connection is already cut: it comes again
        const std::string topic = message.topic == nullptr ? std::string() : message.topic;
        // PREFIX/<station>/units or PREFIX/<station>/status.
        const std::string head = m_address.prefix + "/";
        std::string station;
        bool status = false;
        if (topic.starts_with(head)) {
            const std::string rest = topic.substr(head.size());
            const size_t slash = rest.find('/');
            if (slash != std::string::npos) {
                station = rest.substr(0, slash);
                status = rest.substr(slash + 1) == "status";
            }
        }
        const std::string_view payload(static_cast<const char*>(message.payload),
                                       message.payload == nullptr ? 0 : static_cast<size_t>(message.payloadlen));
        if (payload.empty()) return;  // a cleared retained status: nothing to keep
        std::string error;
        const records::Stored stored = m_store.Store(topic, station, status, payload, error);
        if (stored == records::Stored::DatabaseAway) {
            Say("cannot store a record: " + error + "; the broker keeps it until the database is back");
            m_databaseAway = true;
            // Cut before the acknowledgement queued for this message can be written.
            shutdown(mosquitto_socket(m_client), SHUT_RDWR);
        } else if (stored == records::Stored::Rejected) {
            Say("a message on " + topic + " is not a record (" + error + "): kept in rejected_messages");
        }
    }

    const Options& m_options;
    broker::BrokerAddress m_address;
    std::optional<broker::Credentials> m_credentials;
    records::RecordStore m_store;
    mosquitto* m_client = nullptr;
    bool m_databaseAway = false;
    bool m_subscribed = false;
    std::string m_refused;
};

int Run(int argc, char** argv) {
    Options options;
    CLI::App app{"Stores the records Tolvane stations publish to an MQTT broker in PostgreSQL (docs/factory.md).",
                 "tolvane-records"};
    bool version = false;
    app.add_flag("--version", version, "print the version");
    app.add_option("--broker", options.broker,
                   "the broker and prefix the stations publish to: mqtt://HOST[:PORT]/PREFIX")
        ->type_name("URL");
    app.add_option("--ca", options.caFile, "with mqtts://: the certificate authority of the broker's certificate")
        ->type_name("FILE");
    app.add_option("--credentials", options.credentialsFile,
                   "the broker's user name and password, from FILE that only its owner can read")
        ->type_name("FILE");
    app.add_option("--database", options.database,
                   "libpq connection string or URI, without a password (PGPASSFILE or ~/.pgpass holds it)")
        ->type_name("CONNINFO");
    app.add_option("--client-id", options.clientId,
                   "the broker session's name; each instance needs its own (default: tolvane-records-HOST)")
        ->type_name("NAME");
    app.add_flag("--migrate-only", options.migrateOnly, "bring the schema up to date and end");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& failure) {
        return app.exit(failure);
    }
    if (version) {
        std::printf("tolvane-records %s\n", std::string(ProgramVersion()).c_str());
        return 0;
    }
    std::string error;
    if (options.database.empty() || (!options.migrateOnly && options.broker.empty())) {
        Say("needs --database and --broker (see --help)");
        return EXIT_USAGE;
    }
    if (records::ConninfoHoldsPassword(options.database, error)) {
        Say(error);
        return EXIT_USAGE;
    }
    broker::BrokerAddress address;
    if (!options.broker.empty()) {
        const auto parsed = broker::ParseBrokerAddress(options.broker, error);
        if (!parsed) {
            Say("--broker: " + error);
            return EXIT_USAGE;
        }
        address = *parsed;
    }
    if (!options.caFile.empty() && !address.tls) {
        Say("--ca goes with an mqtts:// address");
        return EXIT_USAGE;
    }
    std::optional<broker::Credentials> credentials;
    if (!options.credentialsFile.empty()) {
        credentials = broker::ReadCredentialsFile(options.credentialsFile, error);
        if (!credentials) {
            Say(error);
            return EXIT_CONFIG;
        }
    }
    if (options.clientId.empty()) {
        char host[256] = {};
        gethostname(host, sizeof host - 1);
        options.clientId = std::string("tolvane-records-") + host;
    }
    struct sigaction action {};
    action.sa_handler = OnStop;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    mosquitto_lib_init();
    Subscriber subscriber(options, address, std::move(credentials));
    const int status = subscriber.Run();
    mosquitto_lib_cleanup();
    return g_stop == -1 ? EXIT_CONFIG : status;
}

}  // namespace

int main(int argc, char** argv) {
    // Whatever is left unhandled (no memory, a library's exception) ends with its reason and the
    // status that says the program itself failed, never with an abort.
    try {
        return Run(argc, argv);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "tolvane-records: %s\n", failure.what());
    } catch (...) {
        std::fputs("tolvane-records: unexpected failure\n", stderr);
    }
    return EXIT_INTERNAL;
}

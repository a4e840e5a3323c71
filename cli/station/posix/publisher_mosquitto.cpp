// The publisher on POSIX systems, with libmosquitto. The thread drives the client itself
// (poll on the client's socket and on a pipe the station wakes it through, then
// mosquitto_loop without waiting), so a record goes out as soon as it is kept. Each connection
// is a client of its own (clean session): after a cut, sending starts again from the first
// record the broker has not acknowledged, so nothing depends on what the library held.
#include <fcntl.h>
#include <mosquitto.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "cli/broker/credentials_file.h"
#include "cli/station/outbox.h"
#include "cli/station/publisher.h"

namespace tolvane::cli {

namespace {

constexpr int kWindow = 32;  // records sent and not yet acknowledged, at most
constexpr int kKeepAliveSeconds = 30;
constexpr int kPollMs = 100;
constexpr uint64_t kPersistEveryMs = 250;
constexpr uint64_t kFirstRetryMs = 500;
constexpr uint64_t kLongestRetryMs = 5000;
constexpr uint64_t kSayBehindEveryMs = 60000;
constexpr uint64_t kConnectAnswerMs = 10000;  // a broker that has not accepted by then is away

uint64_t NowMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

struct LibraryUse {
    LibraryUse() { mosquitto_lib_init(); }
    ~LibraryUse() { mosquitto_lib_cleanup(); }
};

class MosquittoPublisher final : public Publisher {
public:
    MosquittoPublisher(const PublishSettings& settings, std::unique_ptr<Outbox> outbox,
                       std::optional<broker::Credentials> credentials, int wakeRead, int wakeWrite)
        : m_settings(settings),
          m_outbox(std::move(outbox)),
          m_credentials(std::move(credentials)),
          m_envelope(settings.presence.station, settings.presence.run),
          m_unitsTopic(broker::UnitsTopic(settings.address, settings.presence.station)),
          m_statusTopic(broker::StatusTopic(settings.address, settings.presence.station)),
          m_online(OnlineStatus(settings.presence)),
          m_will(OfflineStatus(settings.presence, "connection lost")),
          m_wakeRead(wakeRead),
          m_wakeWrite(wakeWrite) {
        m_thread = std::thread([this] { Loop(); });
    }

    ~MosquittoPublisher() override {
        m_stopAt = NowMs() + m_settings.lingerMs;
        m_stopping = true;
        Wake();
        m_thread.join();
        const uint64_t waiting = m_outbox->WaitingLines();
        if (waiting > 0) {
            Say(std::to_string(waiting) + " records not yet acknowledged by " + m_settings.address.Text() +
                " stay in " + m_outbox->Path() + "; the next start sends them");
        }
        close(m_wakeRead);
        close(m_wakeWrite);
        if (m_credentials) std::fill(m_credentials->password.begin(), m_credentials->password.end(), '\0');
    }

    bool Keep(std::string_view line, std::string& error) override {
        const auto record = m_envelope.Wrap(line);
        if (!record) return true;
        if (!m_outbox->Append(*record, error)) return false;
        Wake();
        return true;
    }

private:
    struct InFlight {
        int mid = 0;
        uint64_t end = 0;
        bool acked = false;
    };

    void Wake() const {
        const char byte = 1;
        // A full pipe already holds a wake-up.
        if (write(m_wakeWrite, &byte, 1) < 0) {
        }
    }

    void Say(const std::string& text) const {
        std::fprintf(stderr, "tolvane-flash: %s\n", text.c_str());
        std::fflush(stderr);
    }

    std::string Behind() const {
        return std::to_string(m_outbox->WaitingLines()) + " records waiting in " + m_outbox->Path();
    }

    // Away from the broker: said once per reason, and again once a minute while away.
    void Away(const std::string& reason) {
        const uint64_t now = NowMs();
        if (reason != m_lastReason || now - m_lastSaid >= kSayBehindEveryMs) {
            Say("cannot publish to " + m_settings.address.Text() + ": " + reason + "; " + Behind());
            m_lastReason = reason;
            m_lastSaid = now;
        }
    }

    bool Connect() {
        const std::string clientId = "tolvane-" + m_settings.presence.station + "-" + m_settings.presence.run;
        m_client = mosquitto_new(clientId.c_str(), true, this);
        if (m_client == nullptr) {
            Away("the MQTT client could not be made");
            return false;
        }
        mosquitto_int_option(m_client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        mosquitto_max_inflight_messages_set(m_client, kWindow);
        mosquitto_connect_callback_set(
            m_client, [](mosquitto*, void* self, int rc) { static_cast<MosquittoPublisher*>(self)->Connected(rc); });
        mosquitto_publish_callback_set(m_client, [](mosquitto*, void* self, int mid) {
            static_cast<MosquittoPublisher*>(self)->Acknowledged(mid);
        });
        mosquitto_disconnect_callback_set(
            m_client, [](mosquitto*, void* self, int) { static_cast<MosquittoPublisher*>(self)->m_lost = true; });
        if (m_credentials) {
            mosquitto_username_pw_set(m_client, m_credentials->username.c_str(),
                                      m_credentials->password.empty() ? nullptr : m_credentials->password.c_str());
        }
        mosquitto_will_set(m_client, m_statusTopic.c_str(), static_cast<int>(m_will.size()), m_will.data(), 1, true);
        if (m_settings.address.tls) {
            int rc = MOSQ_ERR_SUCCESS;
            if (m_settings.caFile.empty()) {
                rc = mosquitto_int_option(m_client, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
            } else {
                rc = mosquitto_tls_set(m_client, m_settings.caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
            }
            if (rc != MOSQ_ERR_SUCCESS) {
                Drop(m_settings.caFile + ": " + mosquitto_strerror(rc));
                return false;
            }
        }
        m_lost = false;
        m_connected = false;
        // Without waiting: a broker that does not answer must not hold the thread, which has to
        // notice the end of the run.
        m_connectStarted = NowMs();
        const int rc = mosquitto_connect_async(m_client, m_settings.address.host.c_str(), m_settings.address.port,
                                               kKeepAliveSeconds);
        if (rc != MOSQ_ERR_SUCCESS) {
            Drop(rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
            return false;
        }
        return true;
    }

    void Connected(int rc) {
        if (rc != 0) {
            std::string reason = std::string("the broker refused the connection: ") + mosquitto_connack_string(rc);
            if ((rc == 4 || rc == 5) && !m_settings.credentialsFile.empty()) {
                reason += " (the user name and password are those of " + m_settings.credentialsFile + ")";
            }
            m_refusal = reason;
            m_lost = true;
            return;
        }
        m_connected = true;
        m_retryMs = kFirstRetryMs;
        mosquitto_publish(m_client, &m_statusMid, m_statusTopic.c_str(), static_cast<int>(m_online.size()),
                          m_online.data(), 1, true);
        if (!m_lastReason.empty()) {
            Say("publishing to " + m_settings.address.Text() + " again; " + Behind());
            m_lastReason.clear();
        }
    }

    void Acknowledged(int mid) {
        for (InFlight& sent : m_inFlight) {
            if (sent.mid == mid) sent.acked = true;
        }
        uint64_t end = 0;
        while (!m_inFlight.empty() && m_inFlight.front().acked) {
            end = m_inFlight.front().end;
            m_inFlight.pop_front();
        }
        if (end > 0) m_outbox->Acknowledge(end);
    }

    // Sends what the outbox holds beyond what was sent, as far as the window allows.
    void Pump() {
        if (!m_connected || m_inFlight.size() >= static_cast<size_t>(kWindow)) return;
        for (const OutboxLine& line : m_outbox->ReadFrom(m_sent, kWindow - m_inFlight.size())) {
            int mid = 0;
            const int rc = mosquitto_publish(m_client, &mid, m_unitsTopic.c_str(), static_cast<int>(line.text.size()),
                                             line.text.data(), 1, false);
            if (rc != MOSQ_ERR_SUCCESS) {
                m_lost = true;
                return;
            }
            m_inFlight.push_back({mid, line.end, false});
            m_sent = line.end;
        }
    }

    // Lets go of the client; what it had not had acknowledged is sent again on the next.
    void Drop(const std::string& reason) {
        if (m_client != nullptr) mosquitto_destroy(m_client);
        m_client = nullptr;
        m_connected = false;
        m_inFlight.clear();
        m_sent = m_outbox->Acknowledged();
        Away(reason);
        m_retryAt = NowMs() + m_retryMs;
        m_retryMs = std::min(m_retryMs * 2, kLongestRetryMs);
    }

    void Persist() {
        if (m_outbox->Persist()) m_sent = 0;
        m_persistedAt = NowMs();
    }

    bool Done() const {
        if (!m_stopping) return false;
        const bool caughtUp = m_outbox->WaitingLines() == 0 && m_inFlight.empty();
        return caughtUp || NowMs() >= m_stopAt;
    }

    void WaitForWake(int timeoutMs) const {
        pollfd wake{m_wakeRead, POLLIN, 0};
        poll(&wake, 1, timeoutMs);
        char bytes[64];
        while (read(m_wakeRead, bytes, sizeof bytes) > 0) {
        }
    }

    void Loop() {
        while (!Done()) {
            if (m_client == nullptr) {
                const uint64_t now = NowMs();
                if (now < m_retryAt) {
                    WaitForWake(static_cast<int>(std::min<uint64_t>(m_retryAt - now, kPollMs)));
                    continue;
                }
                if (!Connect()) continue;
            }
            Pump();
            pollfd watch[2] = {{mosquitto_socket(m_client), POLLIN, 0}, {m_wakeRead, POLLIN, 0}};
            if (mosquitto_want_write(m_client)) watch[0].events |= POLLOUT;
            poll(watch, 2, kPollMs);
            char bytes[64];
            if ((watch[1].revents & POLLIN) != 0) {
                while (read(m_wakeRead, bytes, sizeof bytes) > 0) {
                }
            }
            const int rc = mosquitto_loop(m_client, 0, 1);
            if (rc == MOSQ_ERR_SUCCESS && !m_connected && !m_lost && NowMs() - m_connectStarted >= kConnectAnswerMs) {
                m_refusal = "the broker did not accept the connection within 10 s";
                m_lost = true;
            }
            if (rc != MOSQ_ERR_SUCCESS || m_lost) {
                std::string reason = m_refusal.empty() ? "the connection was lost" : m_refusal;
                if (m_refusal.empty() && rc == MOSQ_ERR_ERRNO) reason += std::string(" (") + std::strerror(errno) + ")";
                m_refusal.clear();
                Drop(reason);
                continue;
            }
            Pump();
            if (NowMs() - m_persistedAt >= kPersistEveryMs) Persist();
        }
        if (m_client != nullptr && m_connected) {
            // Gone on purpose: said, so the plant does not take it for a station that died.
            const std::string offline = OfflineStatus(m_settings.presence, "stopped");
            int mid = 0;
            mosquitto_publish(m_client, &mid, m_statusTopic.c_str(), static_cast<int>(offline.size()), offline.data(),
                              1, true);
            mosquitto_disconnect(m_client);
            for (int i = 0; i < 20 && mosquitto_loop(m_client, 50, 1) == MOSQ_ERR_SUCCESS; ++i) {
            }
        }
        if (m_client != nullptr) mosquitto_destroy(m_client);
        m_client = nullptr;
        Persist();
    }

    LibraryUse m_library;
    PublishSettings m_settings;
    std::unique_ptr<Outbox> m_outbox;
    std::optional<broker::Credentials> m_credentials;
    RecordEnvelope m_envelope;  // the station's thread only
    std::string m_unitsTopic;
    std::string m_statusTopic;
    std::string m_online;
    std::string m_will;
    int m_wakeRead;
    int m_wakeWrite;
    std::atomic<bool> m_stopping{false};
    std::atomic<uint64_t> m_stopAt{0};

    // The publishing thread's own.
    mosquitto* m_client = nullptr;
    bool m_connected = false;
    bool m_lost = false;
    std::string m_refusal;
    int m_statusMid = 0;
    std::deque<InFlight> m_inFlight;
    uint64_t m_sent = 0;
    uint64_t m_retryAt = 0;
    uint64_t m_connectStarted = 0;
    uint64_t m_retryMs = kFirstRetryMs;
    uint64_t m_persistedAt = 0;
    std::string m_lastReason;
    uint64_t m_lastSaid = 0;
    std::thread m_thread;
};

}  // namespace

std::unique_ptr<Publisher> StartPublisher(const PublishSettings& settings, std::string& error) {
    std::optional<broker::Credentials> credentials;
    if (!settings.credentialsFile.empty()) {
        credentials = broker::ReadCredentialsFile(settings.credentialsFile, error);
        if (!credentials) return nullptr;
    }
    if (!settings.caFile.empty() && access(settings.caFile.c_str(), R_OK) != 0) {
        error = settings.caFile + ": " + std::strerror(errno);
        return nullptr;
    }
    auto outbox = OpenOutbox(settings.outboxPath, OUTBOX_LIMIT_BYTES, error);
    if (!outbox) return nullptr;
    int pipeEnds[2] = {-1, -1};
    if (pipe2(pipeEnds, O_NONBLOCK | O_CLOEXEC) != 0) {
        error = std::string("cannot make the publisher's wake-up pipe: ") + std::strerror(errno);
        return nullptr;
    }
    return std::make_unique<MosquittoPublisher>(settings, std::move(outbox), std::move(credentials), pipeEnds[0],
                                                pipeEnds[1]);
}

std::string HostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

}  // namespace tolvane::cli

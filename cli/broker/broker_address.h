// Where records go: a broker's address as a plant writes it, mqtt://HOST[:PORT]/PREFIX or
// mqtts://HOST[:PORT]/PREFIX, and the names that become topic levels under it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tolvane::broker {

inline constexpr uint16_t MQTT_PORT = 1883;
inline constexpr uint16_t MQTTS_PORT = 8883;

struct BrokerAddress {
    bool tls = false;
    std::string host;  // a name, an IPv4 address or an IPv6 address without its brackets
    uint16_t port = MQTT_PORT;
    std::string prefix;  // the topic levels every topic starts with, without a trailing '/'

    // The address as the person wrote it, for messages: it never holds credentials.
    std::string Text() const;
};

// Reads an address. Nothing, with the reason in `error`, for another scheme, a missing host or
// prefix, a port out of range, a prefix that is not a plain topic (wildcards, empty levels, a
// leading '$'), or a user name or password in the address: those come from a file only, and the
// reason does not repeat the address, so a password typed into it is never echoed.
std::optional<BrokerAddress> ParseBrokerAddress(const std::string& text, std::string& error);

// A station's name is one topic level: 1 to 64 letters, digits, '.', '_' or '-'.
bool IsStationName(const std::string& name);

// Topics under the prefix.
std::string UnitsTopic(const BrokerAddress& address, const std::string& station);
std::string StatusTopic(const BrokerAddress& address, const std::string& station);

}  // namespace tolvane::broker

#include "cli/broker/broker_address.h"

#include <charconv>

namespace tolvane::broker {

namespace {

bool IsPlainTopic(const std::string& topic) {
    if (topic.empty() || topic.size() > 200 || topic.front() == '$') return false;
    if (topic.front() == '/' || topic.back() == '/' || topic.find("//") != std::string::npos) return false;
    for (const char c : topic) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '+' || c == '#' || byte < 0x20 || byte == 0x7f) return false;
    }
    return true;
}

}  // namespace

std::string BrokerAddress::Text() const {
    const bool v6 = host.find(':') != std::string::npos;
    return std::string(tls ? "mqtts://" : "mqtt://") + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) +
           "/" + prefix;
}

std::optional<BrokerAddress> ParseBrokerAddress(const std::string& text, std::string& error) {
    BrokerAddress address;
    std::string rest;
    if (text.starts_with("mqtt://")) {
        rest = text.substr(7);
    } else if (text.starts_with("mqtts://")) {
        address.tls = true;
        address.port = MQTTS_PORT;
        rest = text.substr(8);
    } else {
        error = "a broker address starts with mqtt:// or mqtts://";
        return std::nullopt;
    }
    const size_t slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    if (authority.find('@') != std::string::npos) {
        error = "a broker address holds no user name or password: give them in a file (--publish-credentials)";
        return std::nullopt;
    }
    std::string portText;
    if (authority.starts_with("[")) {
        const size_t close = authority.find(']');
        if (close == std::string::npos) {
            error = "the broker address has an unclosed '[' around its host";
            return std::nullopt;
        }
        address.host = authority.substr(1, close - 1);
        const std::string after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':') {
            error = "the broker address has text after its host's ']'";
            return std::nullopt;
        }
        if (!after.empty()) portText = after.substr(1);
        if (after == ":") portText = "x";
    } else {
        const size_t colon = authority.find(':');
        address.host = authority.substr(0, colon);
        if (colon != std::string::npos) portText = authority.substr(colon + 1);
        if (colon != std::string::npos && portText.empty()) portText = "x";
    }
    if (address.host.empty()) {
        error = "the broker address names no host";
        return std::nullopt;
    }
    for (const char c : address.host) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f || c == '/' || c == '?' || c == '#') {
            error = "the broker address's host holds a character no host name has";
            return std::nullopt;
        }
    }
    if (!portText.empty()) {
        unsigned value = 0;
        const auto [end, problem] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
        if (problem != std::errc{} || end != portText.data() + portText.size() || value == 0 || value > 65535) {
            error = "the broker address's port is not a number from 1 to 65535";
            return std::nullopt;
        }
        address.port = static_cast<uint16_t>(value);
    }
    address.prefix = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    if (address.prefix.empty()) {
        error = "the broker address names no topic prefix (mqtt://HOST[:PORT]/PREFIX)";
        return std::nullopt;
    }
    if (!IsPlainTopic(address.prefix)) {
        error =
            "the broker address's prefix is not a plain topic: no '+', '#', control characters, empty levels or "
            "leading '$'";
        return std::nullopt;
    }
    return address;
}

bool IsStationName(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string UnitsTopic(const BrokerAddress& address, const std::string& station) {
    return address.prefix + "/" + station + "/units";
}

std::string StatusTopic(const BrokerAddress& address, const std::string& station) {
    return address.prefix + "/" + station + "/status";
}

}  // namespace tolvane::broker

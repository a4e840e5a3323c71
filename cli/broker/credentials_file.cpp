#include "cli/broker/credentials_file.h"

#include <sstream>

namespace tolvane::broker {

namespace {

std::string Trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    const size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<Credentials> ParseCredentials(const std::string& text, std::string& error) {
    Credentials credentials;
    bool haveUser = false;
    bool havePassword = false;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        const std::string trimmed = Trimmed(line);
        if (trimmed.empty() || trimmed.front() == '#') continue;
        const size_t equals = trimmed.find('=');
        const std::string key = equals == std::string::npos ? trimmed : Trimmed(trimmed.substr(0, equals));
        const std::string value = equals == std::string::npos ? std::string() : Trimmed(trimmed.substr(equals + 1));
        bool* seen = key == "username" ? &haveUser : key == "password" ? &havePassword : nullptr;
        if (equals == std::string::npos || seen == nullptr) {
            error = "line " + std::to_string(number) + " is neither \"username = NAME\" nor \"password = SECRET\"";
            return std::nullopt;
        }
        if (*seen) {
            error = "line " + std::to_string(number) + " gives the " + key + " a second time";
            return std::nullopt;
        }
        *seen = true;
        (key == "username" ? credentials.username : credentials.password) = value;
    }
    if (!haveUser || credentials.username.empty()) {
        error = "no \"username = NAME\" line";
        return std::nullopt;
    }
    return credentials;
}

}  // namespace tolvane::broker

#include "update/signature/signing_keys.h"

#include <algorithm>
#include <map>

#include "update/sha256.h"

namespace tolvane {

namespace {

constexpr std::string_view kPublicHeader = "tolvane-public-key 1";
constexpr std::string_view kPrivateHeader = "tolvane-private-key 1";

bool IsPrintable(char c) { return c >= 0x20 && c <= 0x7E; }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

template <size_t N>
bool ReadHex(std::string_view text, std::array<uint8_t, N>& out) {
    if (text.size() != N * 2) return false;
    for (size_t i = 0; i < N; ++i) {
        const int high = HexValue(text[2 * i]);
        const int low = HexValue(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        out[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

std::string Hex(const uint8_t* bytes, size_t length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return text;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// The fields of a key file after its header line, each once and each among `allowed`.
std::optional<std::map<std::string, std::string>> ReadFields(std::string_view text, std::string_view header,
                                                             std::initializer_list<std::string_view> allowed,
                                                             std::string& error) {
    if (text.size() > KEY_FILE_LIMIT) {
        error = "longer than any key file (" + std::to_string(KEY_FILE_LIMIT) + " bytes at most)";
        return std::nullopt;
    }
    std::map<std::string, std::string> fields;
    bool headerSeen = false;
    size_t lineNumber = 0;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view raw = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++lineNumber;
        const std::string_view line = Trim(raw);
        const std::string where = "line " + std::to_string(lineNumber);
        for (char c : line) {
            if (!IsPrintable(c) && c != '\t') {
                error = where + " holds a character that is not printable text";
                return std::nullopt;
            }
        }
        if (line.empty() || line.front() == '#') continue;
        if (!headerSeen) {
            if (line != header) {
                error = "it does not start with \"" + std::string(header) + "\"";
                return std::nullopt;
            }
            headerSeen = true;
            continue;
        }
        const size_t colon = line.find(':');
        const std::string field(Trim(line.substr(0, colon)));
        bool known = false;
        for (std::string_view name : allowed) known = known || field == name;
        if (colon == std::string_view::npos || !known) {
            // Never the line itself: a mistyped field of a private key file holds the secret.
            std::string names;
            for (std::string_view name : allowed) names += (names.empty() ? "" : ", ") + std::string(name) + ":";
            error = where + " is not a field of this file (its fields are " + names + ")";
            return std::nullopt;
        }
        if (fields.count(field) != 0) {
            error = where + " gives \"" + field + "\" a second time";
            return std::nullopt;
        }
        fields[field] = std::string(Trim(line.substr(colon + 1)));
    }
    if (!headerSeen) {
        error = "it does not start with \"" + std::string(header) + "\"";
        return std::nullopt;
    }
    return fields;
}

bool TakeNameAndPoint(std::map<std::string, std::string>& fields, std::string& name, P256PublicKey& key,
                      std::string& error) {
    if (fields.count("name") == 0 || !IsKeyName(fields["name"])) {
        error = "it has no \"name:\" of 1 to " + std::to_string(KEY_NAME_LIMIT) + " printable characters";
        return false;
    }
    if (fields.count("p256") == 0 || !ReadHex(fields["p256"], key) || key[0] != 0x04) {
        error = "its \"p256:\" is not a public point (04 and 128 hex digits)";
        return false;
    }
    name = fields["name"];
    return true;
}

}  // namespace

KeyId KeyIdOf(const P256PublicKey& key) {
    Sha256Digest digest{};
    KeyId id{};
    if (Sha256Of(key.data(), key.size(), digest)) std::copy_n(digest.begin(), id.size(), id.begin());
    return id;
}

std::string KeyIdText(const KeyId& id) { return Hex(id.data(), id.size()); }

bool IsKeyName(std::string_view name) {
    if (name.empty() || name.size() > KEY_NAME_LIMIT || name.front() == ' ' || name.back() == ' ') return false;
    for (char c : name) {
        if (!IsPrintable(c)) return false;
    }
    return true;
}

std::optional<PublicKeyFile> ParsePublicKeyFile(std::string_view text, std::string& error) {
    auto fields = ReadFields(text, kPublicHeader, {"name", "p256", "revoked"}, error);
    if (!fields) return std::nullopt;
    PublicKeyFile file;
    if (!TakeNameAndPoint(*fields, file.name, file.key, error)) return std::nullopt;
    if (fields->count("revoked") != 0) {
        if ((*fields)["revoked"].size() > KEY_NOTE_LIMIT) {
            error = "its \"revoked:\" note is longer than " + std::to_string(KEY_NOTE_LIMIT) + " characters";
            return std::nullopt;
        }
        file.revoked = (*fields)["revoked"];
    }
    return file;
}

std::optional<PrivateKeyFile> ParsePrivateKeyFile(std::string_view text, std::string& error) {
    auto fields = ReadFields(text, kPrivateHeader, {"name", "p256", "p256-private"}, error);
    if (!fields) return std::nullopt;
    PrivateKeyFile file;
    if (!TakeNameAndPoint(*fields, file.name, file.pair.publicKey, error)) return std::nullopt;
    if (fields->count("p256-private") == 0 || !ReadHex((*fields)["p256-private"], file.pair.privateScalar)) {
        error = "its \"p256-private:\" is not a private key (64 hex digits)";
        return std::nullopt;
    }
    return file;
}

std::string FormatPublicKeyFile(const PublicKeyFile& file) {
    std::string text = std::string(kPublicHeader) + "\n";
    text += "# key id " + KeyIdText(KeyIdOf(file.key)) + "\n";
    text += "name: " + file.name + "\n";
    text += "p256: " + Hex(file.key.data(), file.key.size()) + "\n";
    if (file.revoked) text += "revoked: " + *file.revoked + "\n";
    return text;
}

std::string FormatPrivateKeyFile(const PrivateKeyFile& file) {
    std::string text = std::string(kPrivateHeader) + "\n";
    text += "# Signs firmware packages. Keep it secret: whoever holds it signs as this key.\n";
    text += "# key id " + KeyIdText(KeyIdOf(file.pair.publicKey)) + "\n";
    text += "name: " + file.name + "\n";
    text += "p256: " + Hex(file.pair.publicKey.data(), file.pair.publicKey.size()) + "\n";
    text += "p256-private: " + Hex(file.pair.privateScalar.data(), file.pair.privateScalar.size()) + "\n";
    return text;
}

}  // namespace tolvane

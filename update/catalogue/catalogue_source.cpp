#include "update/catalogue/catalogue_source.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace tolvane::catalogue {

namespace fs = std::filesystem;

namespace {

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string SchemeOf(const std::string& url) {
    const size_t colon = url.find("://");
    return colon == std::string::npos ? std::string() : Lower(url.substr(0, colon));
}

class FolderSource final : public CatalogueSource {
public:
    explicit FolderSource(std::string folder) : m_folder(std::move(folder)) {}

    Fetched Fetch(const std::string& path, uint64_t limit, const FetchProgress& progress) override {
        Fetched result;
        const std::string where = Where(path);
        std::error_code code;
        const auto status = fs::status(where, code);
        if (status.type() == fs::file_type::not_found) {
            result.outcome = FetchOutcome::Missing;
            return result;
        }
        if (status.type() != fs::file_type::regular) {
            result.reason = "it is not a file";
            return result;
        }
        std::ifstream file(where, std::ios::binary);
        if (!file) {
            result.reason = "it cannot be opened";
            return result;
        }
        constexpr size_t kPiece = 64 * 1024;
        std::string piece(kPiece, '\0');
        while (file) {
            // Never one byte more than limit + 1: a file that grows for ever is cut too.
            const uint64_t room = limit + 1 - result.bytes.size();
            file.read(piece.data(), static_cast<std::streamsize>(std::min<uint64_t>(kPiece, room)));
            result.bytes.append(piece.data(), static_cast<size_t>(file.gcount()));
            if (result.bytes.size() > limit) {
                result.bytes.resize(static_cast<size_t>(limit));
                result.outcome = FetchOutcome::TooLarge;
                return result;
            }
            if (progress) progress(result.bytes.size(), 0);
            if (file.gcount() == 0) break;
        }
        if (file.bad()) {
            result.reason = "it cannot be read";
            return result;
        }
        result.outcome = FetchOutcome::Fetched;
        return result;
    }

    std::string Where(const std::string& path) const override { return (fs::path(m_folder) / path).string(); }

private:
    std::string m_folder;
};

}  // namespace

std::unique_ptr<CatalogueSource> OpenFolderSource(const std::string& folder) {
    return std::make_unique<FolderSource>(folder);
}

std::unique_ptr<CatalogueSource> OpenCatalogueSource(const std::string& location, const NetworkOptions& options,
                                                     std::string& error) {
    if (location.find("://") != std::string::npos) return OpenHttpsSource(location, options, error);
    std::error_code code;
    if (!fs::is_directory(location, code)) {
        error = location + " is neither a folder nor an https:// address";
        return nullptr;
    }
    return OpenFolderSource(location);
}

std::string UrlHost(const std::string& url) {
    const size_t start = url.find("://");
    if (start == std::string::npos) return {};
    std::string authority = url.substr(start + 3, url.find_first_of("/?#", start + 3) - (start + 3));
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) authority = authority.substr(at + 1);
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        return close == std::string::npos ? std::string() : Lower(authority.substr(1, close - 1));
    }
    return Lower(authority.substr(0, authority.find(':')));
}

bool IsLoopbackHost(const std::string& host) {
    if (host == "localhost" || host == "::1") return true;
    // 127.0.0.0/8 as an address: four numbers of at most three digits, the first 127. A name
    // that only starts so ("127.0.0.1.example.com") is another host.
    if (host.rfind("127.", 0) != 0) return false;
    int parts = 2;  // "127" and the one after it
    size_t digits = 0;
    for (char c : host.substr(4)) {
        if (c == '.') {
            if (digits == 0) return false;
            ++parts;
            digits = 0;
        } else if (c >= '0' && c <= '9' && ++digits <= 3) {
            continue;
        } else {
            return false;
        }
    }
    return parts == 4 && digits > 0;
}

bool IsAllowedUrl(const std::string& url, std::string& error) {
    const std::string scheme = SchemeOf(url);
    const std::string host = UrlHost(url);
    if (host.empty()) {
        error = url + " names no host";
        return false;
    }
    if (url.find('@') != std::string::npos && url.find('@') < url.find('/', url.find("://") + 3)) {
        error = url + " carries a user name or password; catalogues are public";
        return false;
    }
    if (scheme == "https") return true;
    if (scheme == "http" && IsLoopbackHost(host)) return true;
    error = scheme == "http" ? url + " is plain http: only https is accepted, except from this computer"
                             : url + " is not an https:// address";
    return false;
}

bool IsAllowedRedirect(const std::string& from, const std::string& to, std::string& error) {
    const std::string scheme = SchemeOf(to);
    if (scheme != "https" && !(scheme == "http" && SchemeOf(from) == "http" && IsLoopbackHost(UrlHost(to)))) {
        error = from + " redirected to " + to +
                ", which is not https: someone may be steering the download to a "
                "connection anyone can read and change";
        return false;
    }
    if (UrlHost(to) != UrlHost(from)) {
        error = from + " redirected to another host, " + UrlHost(to) +
                ": someone may be steering the download to a server of theirs";
        return false;
    }
    return true;
}

}  // namespace tolvane::catalogue

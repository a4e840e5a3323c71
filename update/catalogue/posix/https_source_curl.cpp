// The catalogue over HTTPS through libcurl: the system's certificate store (or the file
// NetworkOptions names), redirects followed by hand so each one is checked, every file cut one
// byte past its limit, time limits for connecting and for a stalled transfer.
#include <curl/curl.h>

#include <mutex>

#include "update/catalogue/catalogue_source.h"

namespace tolvane::catalogue {

namespace {

constexpr int kRedirectLimit = 5;

struct Transfer {
    std::string bytes;
    uint64_t limit = 0;
    bool tooLarge = false;
    const FetchProgress* progress = nullptr;
};

size_t OnData(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    if (transfer.bytes.size() + length > transfer.limit) {
        transfer.bytes.append(data, static_cast<size_t>(transfer.limit - transfer.bytes.size()));
        transfer.tooLarge = true;
        return 0;  // ends the transfer: never more than the limit in memory
    }
    transfer.bytes.append(data, length);
    return length;
}

int OnProgress(void* user, curl_off_t total, curl_off_t received, curl_off_t, curl_off_t) {
    const auto& transfer = *static_cast<Transfer*>(user);
    if (transfer.progress != nullptr && *transfer.progress && received > 0) {
        (*transfer.progress)(static_cast<uint64_t>(received), static_cast<uint64_t>(total));
    }
    return 0;
}

class CurlSource final : public CatalogueSource {
public:
    CurlSource(std::string base, NetworkOptions options) : m_base(std::move(base)), m_options(std::move(options)) {
        static std::once_flag once;
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        if (!m_base.empty() && m_base.back() != '/') m_base += '/';
    }

    std::string Where(const std::string& path) const override { return m_base + path; }

    Fetched Fetch(const std::string& path, uint64_t limit, const FetchProgress& progress) override {
        std::string url = Where(path);
        Fetched result;
        for (int hop = 0; hop <= kRedirectLimit; ++hop) {
            std::string redirect;
            long status = 0;
            Transfer transfer;
            transfer.limit = limit;
            transfer.progress = &progress;
            if (!Get(url, transfer, status, redirect, result.reason)) {
                if (transfer.tooLarge) {
                    result.outcome = FetchOutcome::TooLarge;
                    result.bytes = std::move(transfer.bytes);
                }
                return result;
            }
            if (status >= 300 && status < 400 && !redirect.empty()) {
                if (!IsAllowedRedirect(url, redirect, result.reason)) return result;
                url = redirect;
                continue;
            }
            if (status == 404 || status == 410) {
                result.outcome = FetchOutcome::Missing;
                return result;
            }
            if (status != 200) {
                result.reason = "the server answered " + std::to_string(status);
                return result;
            }
            result.outcome = FetchOutcome::Fetched;
            result.bytes = std::move(transfer.bytes);
            return result;
        }
        result.reason = "more than " + std::to_string(kRedirectLimit) + " redirects";
        return result;
    }

private:
    bool Get(const std::string& url, Transfer& transfer, long& status, std::string& redirect, std::string& reason) {
        CURL* curl = curl_easy_init();
        if (curl == nullptr) {
            reason = "libcurl could not start a transfer";
            return false;
        }
        char message[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,http");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!m_options.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, m_options.caFile.c_str());
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(m_options.connectSeconds));
        // A transfer slower than one byte a second for stallSeconds is given up: slow retrieval.
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(m_options.stallSeconds));
        curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transfer.limit));
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnData);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_USERAGENT, "tolvane");
        const CURLcode code = curl_easy_perform(curl);
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        char* location = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
            redirect = location;
        }
        curl_easy_cleanup(curl);
        if (code == CURLE_FILESIZE_EXCEEDED) transfer.tooLarge = true;
        if (code == CURLE_OK) return true;
        if (transfer.tooLarge) return false;
        if (code == CURLE_OPERATION_TIMEDOUT) {
            reason = std::string(message[0] != '\0' ? message : curl_easy_strerror(code)) +
                     ": the server is too slow or has stopped sending (slow retrieval), so the transfer was given up";
        } else if (code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE ||
                   code == CURLE_SSL_CERTPROBLEM) {
            reason = std::string("the server's certificate is not from an authority this computer trusts (") +
                     (message[0] != '\0' ? message : curl_easy_strerror(code)) +
                     "): someone may be posing as the catalogue's server";
        } else {
            reason = message[0] != '\0' ? message : curl_easy_strerror(code);
        }
        return false;
    }

    std::string m_base;
    NetworkOptions m_options;
};

}  // namespace

std::unique_ptr<CatalogueSource> OpenHttpsSource(const std::string& url, const NetworkOptions& options,
                                                 std::string& error) {
    if (!IsAllowedUrl(url, error)) return nullptr;
    return std::make_unique<CurlSource>(url, options);
}

}  // namespace tolvane::catalogue

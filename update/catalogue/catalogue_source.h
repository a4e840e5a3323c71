// Where a catalogue's files come from: a plain folder (a file share, a USB stick, a line without
// a network) or an HTTPS host. Every file is fetched by a listed path (IsSafeListedPath) and with
// a byte limit: a source never takes more than one byte past it, so endless data ends there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tolvane::catalogue {

enum class FetchOutcome {
    Fetched,
    Missing,   // the source has no such file (a folder's missing file, HTTP 404 or 410)
    TooLarge,  // more bytes than the limit came: the transfer was cut there
    Failed,    // anything else; the reason says what
};

struct Fetched {
    FetchOutcome outcome = FetchOutcome::Failed;
    std::string bytes;
    std::string reason;  // for Failed: what went wrong, in the system's or the server's words
};

// Bytes received so far and the bytes expected (0 when not known).
using FetchProgress = std::function<void(uint64_t received, uint64_t expected)>;

class CatalogueSource {
public:
    virtual ~CatalogueSource() = default;
    virtual Fetched Fetch(const std::string& path, uint64_t limit, const FetchProgress& progress) = 0;
    // Where a path is fetched from, for messages: a file's path or a URL.
    virtual std::string Where(const std::string& path) const = 0;
};

struct NetworkOptions {
    std::string caFile;            // the authorities to trust instead of the system's store (empty: the system's)
    uint32_t connectSeconds = 15;  // to connect, TLS included
    uint32_t stallSeconds = 30;    // a transfer that moves no byte this long is given up
};

// A folder's files.
std::unique_ptr<CatalogueSource> OpenFolderSource(const std::string& folder);

// An https:// URL (or http:// to this computer only), through the platform's HTTP client: libcurl
// on Linux, WinHTTP on Windows. Nothing, with the reason, for any other URL.
std::unique_ptr<CatalogueSource> OpenHttpsSource(const std::string& url, const NetworkOptions& options,
                                                 std::string& error);

// A location as a person or a policy gives it: a URL with a scheme, or else a folder.
std::unique_ptr<CatalogueSource> OpenCatalogueSource(const std::string& location, const NetworkOptions& options,
                                                     std::string& error);

// The host of an http(s) URL, lowercase, without port ("" if it has none); whether it is this
// computer (localhost, 127.0.0.0/8, ::1).
std::string UrlHost(const std::string& url);
bool IsLoopbackHost(const std::string& host);
// The rule for the transports: https anywhere; http only to this computer.
bool IsAllowedUrl(const std::string& url, std::string& error);
// The rule for redirects: only to https (or http to this computer, where the catalogue was
// already fetched by plain http from it) on the same host.
bool IsAllowedRedirect(const std::string& from, const std::string& to, std::string& error);

}  // namespace tolvane::catalogue

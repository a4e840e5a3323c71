// The catalogue over HTTPS through WinHTTP: the system's certificate store, no automatic
// redirects (each one is checked by IsAllowedRedirect), every file cut one byte past its limit,
// time limits for connecting and for a stalled transfer.
#include <windows.h>

#include <winhttp.h>

#include "serial/win32/system_message.h"
#include "update/catalogue/catalogue_source.h"

namespace tolvane::catalogue {

namespace {

constexpr int kRedirectLimit = 5;

std::wstring Wide(const std::string& text) {
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<size_t>(length > 0 ? length : 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), length);
    wide.resize(wide.size() - 1);
    return wide;
}

std::string Narrow(const wchar_t* text, size_t length) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<size_t>(size > 0 ? size : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), narrow.data(), size, nullptr, nullptr);
    return narrow;
}

// WinHTTP's codes (12001-12999) have their texts in winhttp.dll, not in the system's table.
std::string WinHttpMessage(DWORD code) {
    if (code > WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
        char text[512] = {};
        const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                                            GetModuleHandleW(L"winhttp.dll"), code, 0, text, sizeof text, nullptr);
        std::string message(text, length);
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
            message.pop_back();
        }
        if (!message.empty()) return message;
    }
    return SystemMessage(code);
}

struct Handle {
    HINTERNET value = nullptr;
    ~Handle() {
        if (value != nullptr) WinHttpCloseHandle(value);
    }
};

class WinHttpSource final : public CatalogueSource {
public:
    WinHttpSource(std::string base, NetworkOptions options) : m_base(std::move(base)), m_options(std::move(options)) {
        if (!m_base.empty() && m_base.back() != '/') m_base += '/';
    }

    std::string Where(const std::string& path) const override { return m_base + path; }

    Fetched Fetch(const std::string& path, uint64_t limit, const FetchProgress& progress) override {
        std::string url = Where(path);
        Fetched result;
        for (int hop = 0; hop <= kRedirectLimit; ++hop) {
            DWORD status = 0;
            std::string redirect;
            if (!Get(url, limit, progress, result, status, redirect)) return result;
            if (status >= 300 && status < 400 && !redirect.empty()) {
                if (!IsAllowedRedirect(url, redirect, result.reason)) return result;
                url = redirect;
                result.bytes.clear();
                continue;
            }
            if (status == 404 || status == 410) {
                result.outcome = FetchOutcome::Missing;
                result.bytes.clear();
                return result;
            }
            if (status != 200) {
                result.reason = "the server answered " + std::to_string(status);
                result.bytes.clear();
                return result;
            }
            result.outcome = FetchOutcome::Fetched;
            return result;
        }
        result.reason = "more than " + std::to_string(kRedirectLimit) + " redirects";
        return result;
    }

private:
    bool Fail(Fetched& result, const char* step) {
        const DWORD code = GetLastError();
        // Windows says a stalled read timed out with its WinHTTP code; Wine's WinHTTP passes
        // the socket's own (WSAETIMEDOUT) up instead.
        if (code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT) {
            result.reason =
                "the server is too slow or has stopped sending (slow retrieval), so the transfer was given up";
        } else if (code == ERROR_WINHTTP_SECURE_FAILURE || code == ERROR_WINHTTP_SECURE_INVALID_CA) {
            result.reason =
                "the server's certificate is not from an authority this computer trusts: someone may be "
                "posing as the catalogue's server";
        } else if (code == ERROR_WINHTTP_SECURE_CERT_CN_INVALID) {
            result.reason =
                "the server's certificate is not for this host name: someone may be posing as the "
                "catalogue's server";
        } else if (code == ERROR_WINHTTP_SECURE_CERT_DATE_INVALID) {
            result.reason =
                "the server's certificate has expired or is not valid yet: someone may be posing as the "
                "catalogue's server";
        } else if (code == ERROR_WINHTTP_SECURE_CHANNEL_ERROR || code == ERROR_WINHTTP_SECURE_INVALID_CERT ||
                   code == ERROR_WINHTTP_SECURE_CERT_REVOKED || code == ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE) {
            // Wine's WinHTTP reports every refused certificate as a failed secure channel.
            result.reason =
                "the secure connection could not be set up (the server's certificate is not trusted on "
                "this computer for this host, or the server speaks no TLS this computer takes): someone "
                "may be posing as the catalogue's server";
        } else {
            result.reason = std::string(step) + ": " + WinHttpMessage(code);
        }
        return false;
    }

    bool Get(const std::string& url, uint64_t limit, const FetchProgress& progress, Fetched& result, DWORD& status,
             std::string& redirect) {
        const std::wstring wideUrl = Wide(url);
        URL_COMPONENTS parts{};
        parts.dwStructSize = sizeof parts;
        wchar_t host[256] = {};
        wchar_t pathPart[2048] = {};
        parts.lpszHostName = host;
        parts.dwHostNameLength = 256;
        parts.lpszUrlPath = pathPart;
        parts.dwUrlPathLength = 2048;
        if (!WinHttpCrackUrl(wideUrl.c_str(), 0, 0, &parts)) return Fail(result, "the address");
        Handle session{WinHttpOpen(L"tolvane", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                   WINHTTP_NO_PROXY_BYPASS, 0)};
        if (session.value == nullptr) return Fail(result, "WinHTTP");
        const int connectMs = static_cast<int>(m_options.connectSeconds * 1000);
        const int stallMs = static_cast<int>(m_options.stallSeconds * 1000);
        WinHttpSetTimeouts(session.value, connectMs, connectMs, stallMs, stallMs);
        Handle connection{WinHttpConnect(session.value, host, parts.nPort, 0)};
        if (connection.value == nullptr) return Fail(result, "connecting");
        const DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
        Handle request{WinHttpOpenRequest(connection.value, L"GET", pathPart, nullptr, WINHTTP_NO_REFERER,
                                          WINHTTP_DEFAULT_ACCEPT_TYPES, flags)};
        if (request.value == nullptr) return Fail(result, "the request");
        DWORD noRedirects = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
        WinHttpSetOption(request.value, WINHTTP_OPTION_REDIRECT_POLICY, &noRedirects, sizeof noRedirects);
        if (!WinHttpSendRequest(request.value, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
            !WinHttpReceiveResponse(request.value, nullptr)) {
            return Fail(result, "the request");
        }
        DWORD size = sizeof status;
        WinHttpQueryHeaders(request.value, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                            WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
        if (status >= 300 && status < 400) {
            wchar_t location[2048] = {};
            DWORD locationSize = sizeof location;
            if (WinHttpQueryHeaders(request.value, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, location,
                                    &locationSize, WINHTTP_NO_HEADER_INDEX)) {
                redirect = Narrow(location, locationSize / sizeof(wchar_t));
            }
            return true;
        }
        char piece[16384];
        for (;;) {
            DWORD got = 0;
            if (!WinHttpReadData(request.value, piece, sizeof piece, &got)) return Fail(result, "reading");
            if (got == 0) return true;
            if (result.bytes.size() + got > limit) {
                result.bytes.append(piece, static_cast<size_t>(limit - result.bytes.size()));
                result.outcome = FetchOutcome::TooLarge;
                return false;
            }
            result.bytes.append(piece, got);
            if (progress) progress(result.bytes.size(), 0);
        }
    }

    std::string m_base;
    NetworkOptions m_options;
};

}  // namespace

std::unique_ptr<CatalogueSource> OpenHttpsSource(const std::string& url, const NetworkOptions& options,
                                                 std::string& error) {
    if (!IsAllowedUrl(url, error)) return nullptr;
    if (!options.caFile.empty()) {
        error = "a CA file (" + options.caFile + ") is not taken on Windows: it trusts the system's certificate store";
        return nullptr;
    }
    return std::make_unique<WinHttpSource>(url, options);
}

}  // namespace tolvane::catalogue

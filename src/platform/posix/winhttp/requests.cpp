// WinHTTP requests over libcurl, in WinHTTP's synchronous mode. What this layer offers is what
// the system asks of it: GET requests over HTTP/1.1 without a body, the caller's headers plus
// Host and User-Agent and nothing else, no content decoding, certificate and host-name checks
// always on. Redirects are followed as WinHTTP's defaults have it until the request switches them
// off. Referrers, accept types, other verbs or versions and request bodies fail with
// ERROR_NOT_SUPPORTED rather than behave differently from WinHTTP.

#include <curl/curl.h>

#include <charconv>
#include <cstring>
#include <cwchar>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ascii_case.h"
#include "platform/posix/base/host_handles.h"
#include "platform/posix/base/last_error.h"
#include "platform/posix/base/text.h"
#include "platform/posix/winhttp/internet_objects.h"
#include "platform/posix/winhttp/win32_winhttp.h"
#include "platform/posix/winhttp/winhttp_transfer.h"

namespace quorvane::layer {

namespace {

// Splits a block of header lines, each ending in CR LF (the last one may lack it), into curl's
// form. A CR, LF or NUL inside a line would let the text forge further headers, so it fails,
// as does a line without a name.
std::optional<std::vector<std::string>> headerLines(std::wstring_view block) {
    std::vector<std::string> lines;
    while (!block.empty()) {
        const auto end = block.find(L"\r\n");
        const std::wstring_view line = block.substr(0, end);
        block.remove_prefix(end == std::wstring_view::npos ? block.size() : end + 2);
        if (line.empty()) {
            continue;
        }
        auto bytes = toHeaderBytes(line);
        const auto colon = bytes ? bytes->find(':') : std::string::npos;
        if (!bytes || bytes->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos ||
            colon == 0 || colon == std::string::npos) {
            return std::nullopt;
        }
        // curl drops a header whose value is empty, unless it is written "Name;".
        if (bytes->find_first_not_of(" \t", colon + 1) == std::string::npos) {
            bytes->resize(colon);
            *bytes += ';';
        }
        lines.push_back(std::move(*bytes));
    }
    return lines;
}

// The name of the header that a WINHTTP_QUERY_* identifier reads, or null.
const char* headerNameOf(DWORD query) {
    switch (query) {
        case WINHTTP_QUERY_CONTENT_TYPE:
            return "Content-Type";
        case WINHTTP_QUERY_CONTENT_LENGTH:
            return "Content-Length";
        case WINHTTP_QUERY_LAST_MODIFIED:
            return "Last-Modified";
        case WINHTTP_QUERY_CONTENT_ENCODING:
            return "Content-Encoding";
        case WINHTTP_QUERY_LOCATION:
            return "Location";
        case WINHTTP_QUERY_ETAG:
            return "ETag";
        case WINHTTP_QUERY_CONTENT_RANGE:
            return "Content-Range";
        default:
            return nullptr;
    }
}

// The value of the `index`th of the caller's request header lines (in curl's form, see
// headerLines) named `name`, ASCII case ignored; nothing when there are not that many.
std::optional<std::string> requestHeaderValue(const std::vector<std::string>& lines,
                                              std::string_view name, DWORD index) {
    for (const std::string& line : lines) {
        const std::size_t end = line.find_first_of(":;");
        if (end == std::string::npos ||
            !equalIgnoringAsciiCase(std::string_view(line).substr(0, end), name) || index-- > 0) {
            continue;
        }
        if (line[end] == ';') {
            return std::string();
        }
        const std::size_t first = line.find_first_not_of(" \t", end + 1);
        const std::size_t last = line.find_last_not_of(" \t");
        return first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
    }
    return std::nullopt;
}

enum class Hop { Stay, Follow, Refuse, Unnamed };

// Whether the answer in `headers` to a request for `url` sends the request on, and to where
// (`next`). An answer that redirects from HTTPS to HTTP reaches the caller, as WinHTTP's default
// policy has it; one that names no usable HTTP(S) location is refused, and one that names none
// at all fails as the Location query would.
Hop nextHop(const std::string& url, const ResponseHeaders& headers, std::string& next) {
    const unsigned status = headers.status();
    if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) {
        return Hop::Stay;
    }
    const auto location = headers.value("Location");
    if (!location) {
        return Hop::Unnamed;
    }
    const auto part = [](CURLU* parts, CURLUPart which) {
        char* text = nullptr;
        return curl_url_get(parts, which, &text, 0) == CURLUE_OK ? CurlText(text) : CurlText();
    };
    // Resolving the location against the URL it answers gives a relative one its meaning.
    const CurlUrl parts(curl_url());
    if (!parts.valid() || curl_url_set(parts.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
        curl_url_set(parts.get(), CURLUPART_URL, location->c_str(), CURLU_NON_SUPPORT_SCHEME) !=
            CURLUE_OK) {
        return Hop::Refuse;
    }
    const CurlText resolved = part(parts.get(), CURLUPART_URL);
    const CurlText scheme = part(parts.get(), CURLUPART_SCHEME);
    if (!resolved.valid() || !scheme.valid()) {
        return Hop::Refuse;
    }
    const std::string_view target = scheme.get();
    if (target != "https" && target != "http") {
        return Hop::Refuse;
    }
    if (target == "http" && url.starts_with("https:")) {
        return Hop::Stay;
    }
    next = resolved.get();
    return Hop::Follow;
}

// Answers a text query the WinHTTP way: the length counts bytes of wide text; too small a
// buffer reports the bytes needed with the terminator, success the bytes without it.
BOOL deliverText(const std::string& bytes, LPVOID buffer, LPDWORD bufferLength) {
    const DWORD needed = static_cast<DWORD>((bytes.size() + 1) * sizeof(wchar_t));
    if (buffer == nullptr || *bufferLength < needed) {
        *bufferLength = needed;
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    auto* text = static_cast<wchar_t*>(buffer);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        text[i] = static_cast<unsigned char>(bytes[i]);
    }
    text[bytes.size()] = L'\0';
    *bufferLength = static_cast<DWORD>(bytes.size() * sizeof(wchar_t));
    return TRUE;
}

BOOL deliverNumber(const std::string& bytes, LPVOID buffer, LPDWORD bufferLength) {
    DWORD number = 0;
    const auto [end, error] = std::from_chars(bytes.data(), bytes.data() + bytes.size(), number);
    if (bytes.empty() || error != std::errc{} || end != bytes.data() + bytes.size()) {
        return fail(ERROR_WINHTTP_INVALID_QUERY_REQUEST);
    }
    if (buffer == nullptr || *bufferLength < sizeof number) {
        *bufferLength = sizeof number;
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(buffer, &number, sizeof number);
    *bufferLength = sizeof number;
    return TRUE;
}

// The header that a query reads by name: the one the caller names with WINHTTP_QUERY_CUSTOM,
// or the one a WINHTTP_QUERY_* identifier stands for; nothing for a query of the status line
// or of the raw head, or for a name the query does not take.
std::optional<std::string> queriedHeaderName(DWORD query, LPCWSTR name) {
    if (query == WINHTTP_QUERY_CUSTOM) {
        if (name != nullptr && *name != L'\0') {
            return toHeaderBytes(name);
        }
    } else if (name == nullptr) {
        if (const char* known = headerNameOf(query)) {
            return known;
        }
    }
    return std::nullopt;
}

// The text a query of the response reads: the `occurrence`th header named `headerName`, or the
// part of the status line or the raw head that `query` names.
std::optional<std::string> responseText(const ResponseHeaders& headers, DWORD query,
                                        const std::optional<std::string>& headerName,
                                        DWORD occurrence) {
    if (headerName) {
        return headers.value(*headerName, occurrence);
    }
    if (query == WINHTTP_QUERY_STATUS_CODE) {
        return std::to_string(headers.status());
    }
    if (query == WINHTTP_QUERY_STATUS_TEXT) {
        return headers.statusText();
    }
    if (query == WINHTTP_QUERY_VERSION) {
        return headers.version();
    }
    return headers.raw();
}

}  // namespace

}  // namespace quorvane::layer

using namespace quorvane::layer;

HINTERNET WinHttpOpenRequest(HINTERNET connectionHandle, LPCWSTR verb, LPCWSTR objectName,
                             LPCWSTR version, LPCWSTR referrer, LPCWSTR* acceptTypes, DWORD flags) {
    auto connection = internetObject<Connection>(connectionHandle);
    if (!connection) {
        return nullptr;
    }
    // This layer issues plain HTTP/1.1 GETs and adds no header of its own choosing.
    if ((verb != nullptr && std::wcscmp(verb, L"GET") != 0) ||
        (version != nullptr && std::wcscmp(version, L"HTTP/1.1") != 0) || referrer != nullptr ||
        acceptTypes != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    auto request = std::make_shared<Request>();
    request->objectName = objectName != nullptr && *objectName != L'\0' ? toUtf8(objectName) : "/";
    if (!request->objectName.starts_with('/')) {
        request->objectName.insert(0, 1, '/');
    }
    request->secure = (flags & WINHTTP_FLAG_SECURE) != 0;
    request->timeouts = connection->session->timeouts;
    inheritCallback(*request, *connection);
    request->connection = std::move(connection);
    return toHandle(std::move(request));
}

BOOL WinHttpSendRequest(HINTERNET requestHandle, LPCWSTR headers, DWORD headersLength,
                        LPVOID optional, DWORD optionalLength, DWORD totalLength,
                        DWORD_PTR context) {
    const auto request = internetObject<Request>(requestHandle);
    if (!request) {
        return FALSE;
    }
    if (optional != nullptr || optionalLength != 0 || totalLength != 0) {
        // A GET carries no body.
        return fail(ERROR_NOT_SUPPORTED);
    }
    std::wstring_view block;
    if (headers != nullptr) {
        block = headersLength == static_cast<DWORD>(-1) ? std::wstring_view(headers)
                                                        : std::wstring_view(headers, headersLength);
    }
    auto lines = headerLines(block);
    if (!lines) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    const Connection& connection = *request->connection;
    const Session& session = *connection.session;
    const INTERNET_PORT port =
        connection.port != 0
            ? connection.port
            : (request->secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT);
    TransferSettings& settings = request->settings;
    settings.url = std::string(request->secure ? "https://" : "http://") +
                   bracketed(connection.host) + ":" + std::to_string(port) + request->objectName;
    settings.userAgent = session.userAgent;
    settings.headerLines = std::move(*lines);
    settings.hostProxySettings = session.hostProxySettings;
    settings.proxy = session.proxy;
    settings.proxyBypass = session.proxyBypass;
    settings.tlsVersions = session.tlsVersions;
    settings.ownConnection = session.ownConnections;
    settings.timeouts = request->timeouts;
    settings.notify = [requestHandle, callback = request->callback,
                       notifications = request->notifications,
                       context](DWORD status, LPVOID information, DWORD length) {
        if (callback != nullptr && (notifications & status) != 0) {
            callback(requestHandle, context, status, information, length);
        }
    };
    return request->transfer->send(settings);
}

BOOL WinHttpReceiveResponse(HINTERNET requestHandle, LPVOID reserved) {
    const auto request = internetObject<Request>(requestHandle);
    if (!request) {
        return FALSE;
    }
    if (reserved != nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    // Each hop gets the whole of the request's settings again: its headers, time-outs, TLS
    // versions, and the machine's trust anchors and connection overrides.
    for (DWORD followed = 0;; ++followed) {
        Transfer& transfer = *request->transfer;
        if (!transfer.receiveHeaders(request->timeouts.receive, request->timeouts.response)) {
            return FALSE;
        }
        if (request->redirectsDisabled) {
            return TRUE;
        }
        std::string next;
        switch (nextHop(request->settings.url, transfer.headers(), next)) {
            case Hop::Stay:
                return TRUE;
            case Hop::Refuse:
                return transfer.abandon(ERROR_WINHTTP_REDIRECT_FAILED);
            case Hop::Unnamed:
                return transfer.abandon(ERROR_WINHTTP_HEADER_NOT_FOUND);
            case Hop::Follow:
                break;
        }
        if (followed == kMaxRedirects) {
            return transfer.abandon(ERROR_WINHTTP_REDIRECT_FAILED);
        }
        request->settings.url = std::move(next);
        request->transfer = std::make_unique<Transfer>();
        if (!request->transfer->send(request->settings)) {
            return FALSE;
        }
    }
}

BOOL WinHttpQueryHeaders(HINTERNET requestHandle, DWORD infoLevel, LPCWSTR name, LPVOID buffer,
                         LPDWORD bufferLength, LPDWORD index) {
    const auto request = internetObject<Request>(requestHandle);
    if (!request) {
        return FALSE;
    }
    const bool asNumber = (infoLevel & WINHTTP_QUERY_FLAG_NUMBER) != 0;
    const bool ofRequest = (infoLevel & WINHTTP_QUERY_FLAG_REQUEST_HEADERS) != 0;
    const DWORD query =
        infoLevel & ~(WINHTTP_QUERY_FLAG_NUMBER | WINHTTP_QUERY_FLAG_REQUEST_HEADERS);
    const std::optional<std::string> headerName = queriedHeaderName(query, name);
    const bool statusLineQuery =
        query == WINHTTP_QUERY_STATUS_CODE || query == WINHTTP_QUERY_STATUS_TEXT ||
        query == WINHTTP_QUERY_VERSION || query == WINHTTP_QUERY_RAW_HEADERS_CRLF;
    if (bufferLength == nullptr || (!headerName && !(statusLineQuery && name == nullptr))) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    // The index picks one of several headers of that name and moves on to the next.
    const DWORD occurrence = index != nullptr ? *index : 0;
    std::optional<std::string> text;
    if (ofRequest) {
        // A request's headers are the caller's lines; it has none before it is sent.
        if (!headerName) {
            return fail(ERROR_NOT_SUPPORTED);
        }
        text = requestHeaderValue(request->settings.headerLines, *headerName, occurrence);
    } else {
        if (!request->transfer->responseReceived()) {
            return fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
        }
        text = responseText(request->transfer->headers(), query, headerName, occurrence);
    }
    if (!text) {
        return fail(ERROR_WINHTTP_HEADER_NOT_FOUND);
    }
    const BOOL delivered = asNumber ? deliverNumber(*text, buffer, bufferLength)
                                    : deliverText(*text, buffer, bufferLength);
    if (delivered && headerName && index != nullptr) {
        ++*index;
    }
    return delivered;
}

BOOL WinHttpReadData(HINTERNET requestHandle, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead) {
    const auto request = internetObject<Request>(requestHandle);
    if (!request) {
        return FALSE;
    }
    if (bytesRead == nullptr || (buffer == nullptr && bytesToRead != 0)) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    *bytesRead = 0;
    return request->transfer->read(buffer, bytesToRead, bytesRead, request->timeouts.receive);
}

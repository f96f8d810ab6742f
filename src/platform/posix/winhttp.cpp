// WinHTTP sessions, connections and requests over libcurl, in WinHTTP's synchronous mode.
// What this layer offers is what the system asks of it: GET requests over HTTP/1.1 without a
// body, the caller's headers plus Host and User-Agent and nothing else, no redirect followed and
// no content decoding, certificate and host-name checks always on. Asynchronous sessions,
// referrers, accept types, other verbs or versions and request bodies fail with
// ERROR_NOT_SUPPORTED rather than behave differently from WinHTTP.

#include <charconv>
#include <cstring>
#include <cwchar>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/posix/last_error.h"
#include "platform/posix/machine.h"
#include "platform/posix/text.h"
#include "platform/posix/win32_winhttp.h"
#include "platform/posix/winhttp_transfer.h"

namespace quorvane::layer {

namespace {

class InternetObject {
  public:
    virtual ~InternetObject() = default;
};

// What an HINTERNET points to. A child shares ownership of its parent, so closing a session or
// connection before its children leaves them working.
struct InternetHandle {
    std::shared_ptr<InternetObject> object;
};

struct Session : InternetObject {
    std::string userAgent;
    bool hostProxySettings = true;
    std::string proxy;
    std::string proxyBypass;
    Timeouts timeouts;
    long tlsVersions = CURL_SSLVERSION_DEFAULT;
    bool ownConnections = false;
};

struct Connection : InternetObject {
    std::shared_ptr<Session> session;
    std::string host;
    INTERNET_PORT port = 0;
};

struct Request : InternetObject {
    std::shared_ptr<Connection> connection;
    std::string objectName;
    bool secure = false;
    Timeouts timeouts;
    Transfer transfer;
};

HINTERNET toHandle(std::shared_ptr<InternetObject> object) {
    return new InternetHandle{std::move(object)};
}

// The object behind `handle` when it is a T; else null with the last error set.
template <typename T>
std::shared_ptr<T> internetObject(HINTERNET handle) {
    if (handle == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto object = std::dynamic_pointer_cast<T>(static_cast<InternetHandle*>(handle)->object);
    if (!object) {
        SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
    }
    return object;
}

// Header text goes on the wire one byte per code unit; anything beyond a byte cannot.
std::optional<std::string> toHeaderBytes(std::wstring_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (const wchar_t c : text) {
        if (c < 0 || c > 0xFF) {
            return std::nullopt;
        }
        bytes += static_cast<char>(c);
    }
    return bytes;
}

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

// The CURLOPT_SSLVERSION value for a set of WINHTTP_FLAG_SECURE_PROTOCOL_* flags: the range from
// the oldest to the newest version named. A set with a gap, or naming nothing curl offers,
// cannot be expressed and yields nothing.
std::optional<long> tlsVersionsFor(DWORD protocols) {
    struct Version {
        DWORD flag;
        long minimum;
        long maximum;
    };
    static constexpr Version versions[] = {
        {WINHTTP_FLAG_SECURE_PROTOCOL_TLS1, CURL_SSLVERSION_TLSv1_0, CURL_SSLVERSION_MAX_TLSv1_0},
        {WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_1, CURL_SSLVERSION_TLSv1_1, CURL_SSLVERSION_MAX_TLSv1_1},
        {WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2, CURL_SSLVERSION_TLSv1_2, CURL_SSLVERSION_MAX_TLSv1_2},
        {WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3, CURL_SSLVERSION_TLSv1_3, CURL_SSLVERSION_MAX_TLSv1_3},
    };
    DWORD known = 0;
    std::optional<std::size_t> first;
    std::size_t last = 0;
    for (std::size_t i = 0; i < std::size(versions); ++i) {
        known |= versions[i].flag;
        if ((protocols & versions[i].flag) != 0) {
            if (first && last + 1 != i) {
                return std::nullopt;
            }
            first = first.value_or(i);
            last = i;
        }
    }
    if (!first || (protocols & ~known) != 0) {
        return std::nullopt;
    }
    return versions[*first].minimum | versions[last].maximum;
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

// Stores one DWORD option value, which every option of this layer takes.
std::optional<DWORD> dwordOption(LPVOID buffer, DWORD bufferLength) {
    if (buffer == nullptr || bufferLength != sizeof(DWORD)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return std::nullopt;
    }
    DWORD value = 0;
    std::memcpy(&value, buffer, sizeof value);
    return value;
}

BOOL setSecureProtocols(HINTERNET handle, LPVOID buffer, DWORD bufferLength) {
    const auto session = internetObject<Session>(handle);
    if (!session) {
        return FALSE;
    }
    const auto value = dwordOption(buffer, bufferLength);
    if (!value) {
        return FALSE;
    }
    const auto versions = tlsVersionsFor(*value);
    if (!versions) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    session->tlsVersions = *versions;
    return TRUE;
}

BOOL disableGlobalPooling(HINTERNET handle, LPVOID buffer, DWORD bufferLength) {
    const auto session = internetObject<Session>(handle);
    if (!session) {
        return FALSE;
    }
    const auto value = dwordOption(buffer, bufferLength);
    if (!value) {
        return FALSE;
    }
    if (machine().refuseDisableGlobalPooling) {
        return fail(ERROR_WINHTTP_INVALID_OPTION);
    }
    if (*value != 1) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    session->ownConnections = true;
    return TRUE;
}

BOOL disableFeature(HINTERNET handle, LPVOID buffer, DWORD bufferLength) {
    if (!internetObject<Request>(handle)) {
        return FALSE;
    }
    const auto value = dwordOption(buffer, bufferLength);
    if (!value) {
        return FALSE;
    }
    // Redirects are never followed here, so disabling them is all this layer can be asked.
    if (*value != WINHTTP_DISABLE_REDIRECTS) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    return TRUE;
}

bool validTimeout(int milliseconds) {
    return milliseconds >= -1;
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

}  // namespace

}  // namespace quorvane::layer

using namespace quorvane::layer;

HINTERNET WinHttpOpen(LPCWSTR agent, DWORD accessType, LPCWSTR proxy, LPCWSTR proxyBypass,
                      DWORD flags) {
    if (flags != 0) {
        // Only the synchronous mode is offered.
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    auto session = std::make_shared<Session>();
    const auto userAgent = toHeaderBytes(agent != nullptr ? agent : L"");
    if (!userAgent) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    session->userAgent = *userAgent;
    switch (accessType) {
        case WINHTTP_ACCESS_TYPE_DEFAULT_PROXY:
        case WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY:
            // libcurl's defaults follow the host's conventional proxy settings.
            break;
        case WINHTTP_ACCESS_TYPE_NO_PROXY:
            session->hostProxySettings = false;
            break;
        case WINHTTP_ACCESS_TYPE_NAMED_PROXY:
            if (proxy == nullptr || *proxy == L'\0') {
                SetLastError(ERROR_INVALID_PARAMETER);
                return nullptr;
            }
            session->hostProxySettings = false;
            session->proxy = toUtf8(proxy);
            session->proxyBypass = proxyBypass != nullptr ? toUtf8(proxyBypass) : "";
            break;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
    }
    return toHandle(std::move(session));
}

BOOL WinHttpSetTimeouts(HINTERNET handle, int resolveTimeout, int connectTimeout, int sendTimeout,
                        int receiveTimeout) {
    if (handle == nullptr) {
        return fail(ERROR_INVALID_HANDLE);
    }
    if (!validTimeout(resolveTimeout) || !validTimeout(connectTimeout) ||
        !validTimeout(sendTimeout) || !validTimeout(receiveTimeout)) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    const Timeouts timeouts{resolveTimeout, connectTimeout, sendTimeout, receiveTimeout};
    const auto& object = static_cast<InternetHandle*>(handle)->object;
    if (const auto session = std::dynamic_pointer_cast<Session>(object)) {
        session->timeouts = timeouts;
        return TRUE;
    }
    if (const auto request = std::dynamic_pointer_cast<Request>(object)) {
        request->timeouts = timeouts;
        return TRUE;
    }
    return fail(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
}

BOOL WinHttpSetOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD bufferLength) {
    if (handle == nullptr) {
        return fail(ERROR_INVALID_HANDLE);
    }
    switch (option) {
        case WINHTTP_OPTION_SECURE_PROTOCOLS:
            return setSecureProtocols(handle, buffer, bufferLength);
        case WINHTTP_OPTION_DISABLE_GLOBAL_POOLING:
            return disableGlobalPooling(handle, buffer, bufferLength);
        case WINHTTP_OPTION_DISABLE_FEATURE:
            return disableFeature(handle, buffer, bufferLength);
        default:
            return fail(ERROR_WINHTTP_INVALID_OPTION);
    }
}

HINTERNET WinHttpConnect(HINTERNET sessionHandle, LPCWSTR serverName, INTERNET_PORT serverPort,
                         DWORD reserved) {
    auto session = internetObject<Session>(sessionHandle);
    if (!session) {
        return nullptr;
    }
    if (serverName == nullptr || *serverName == L'\0' || reserved != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto connection = std::make_shared<Connection>();
    connection->session = std::move(session);
    connection->host = toUtf8(serverName);
    connection->port = serverPort;
    return toHandle(std::move(connection));
}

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
    request->connection = std::move(connection);
    return toHandle(std::move(request));
}

BOOL WinHttpSendRequest(HINTERNET requestHandle, LPCWSTR headers, DWORD headersLength,
                        LPVOID optional, DWORD optionalLength, DWORD totalLength, DWORD_PTR) {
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
    const bool literalV6 = connection.host.find(':') != std::string::npos;
    TransferSettings settings;
    settings.url = std::string(request->secure ? "https://" : "http://") +
                   (literalV6 ? "[" + connection.host + "]" : connection.host) + ":" +
                   std::to_string(port) + request->objectName;
    settings.userAgent = session.userAgent;
    settings.headerLines = std::move(*lines);
    settings.hostProxySettings = session.hostProxySettings;
    settings.proxy = session.proxy;
    settings.proxyBypass = session.proxyBypass;
    settings.tlsVersions = session.tlsVersions;
    settings.ownConnection = session.ownConnections;
    settings.timeouts = request->timeouts;
    return request->transfer.send(settings);
}

BOOL WinHttpReceiveResponse(HINTERNET requestHandle, LPVOID reserved) {
    const auto request = internetObject<Request>(requestHandle);
    if (!request) {
        return FALSE;
    }
    if (reserved != nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    return request->transfer.receiveHeaders(request->timeouts.receive);
}

BOOL WinHttpQueryHeaders(HINTERNET requestHandle, DWORD infoLevel, LPCWSTR name, LPVOID buffer,
                         LPDWORD bufferLength, LPDWORD) {
    const auto request = internetObject<Request>(requestHandle);
    if (!request) {
        return FALSE;
    }
    if (bufferLength == nullptr || name != nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    if (!request->transfer.responseReceived()) {
        return fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    }
    const ResponseHeaders& headers = request->transfer.headers();
    const bool asNumber = (infoLevel & WINHTTP_QUERY_FLAG_NUMBER) != 0;
    const DWORD query = infoLevel & ~WINHTTP_QUERY_FLAG_NUMBER;
    std::optional<std::string> text;
    if (query == WINHTTP_QUERY_STATUS_CODE) {
        text = std::to_string(headers.status());
    } else if (query == WINHTTP_QUERY_RAW_HEADERS_CRLF) {
        text = headers.raw();
    } else if (const char* headerName = headerNameOf(query)) {
        text = headers.value(headerName);
    } else {
        return fail(ERROR_WINHTTP_INVALID_QUERY_REQUEST);
    }
    if (!text) {
        return fail(ERROR_WINHTTP_HEADER_NOT_FOUND);
    }
    return asNumber ? deliverNumber(*text, buffer, bufferLength)
                    : deliverText(*text, buffer, bufferLength);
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
    return request->transfer.read(buffer, bytesToRead, bytesRead, request->timeouts.receive);
}

BOOL WinHttpCloseHandle(HINTERNET handle) {
    if (handle == nullptr) {
        return fail(ERROR_INVALID_HANDLE);
    }
    delete static_cast<InternetHandle*>(handle);
    return TRUE;
}

// WinHTTP sessions, connections and the options of sessions and requests over libcurl, in
// WinHTTP's synchronous mode. Asynchronous sessions fail with ERROR_NOT_SUPPORTED rather than
// behave differently from WinHTTP; requests and their redirects are in requests.cpp.

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/posix/base/last_error.h"
#include "platform/posix/base/text.h"
#include "platform/posix/machine.h"
#include "platform/posix/winhttp/internet_objects.h"
#include "platform/posix/winhttp/win32_winhttp.h"

namespace quorvane::layer {

namespace {

// The CURLOPT_SSLVERSION value for a set of WINHTTP_FLAG_SECURE_PROTOCOL_* flags: the range from
// the oldest to the newest version named. A set with a gap, or naming nothing curl offers,
// cannot be expressed and yields nothing.
std::optional<long> tlsVersionsFor(DWORD protocols) {
    struct Version {
        DWORD flag;
        long minimum;
        long maximum;
    };
    static constexpr Version kVersions[] = {
        {WINHTTP_FLAG_SECURE_PROTOCOL_TLS1, CURL_SSLVERSION_TLSv1_0, CURL_SSLVERSION_MAX_TLSv1_0},
        {WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_1, CURL_SSLVERSION_TLSv1_1, CURL_SSLVERSION_MAX_TLSv1_1},
        {WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2, CURL_SSLVERSION_TLSv1_2, CURL_SSLVERSION_MAX_TLSv1_2},
        {WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3, CURL_SSLVERSION_TLSv1_3, CURL_SSLVERSION_MAX_TLSv1_3},
    };
    DWORD known = 0;
    std::optional<std::size_t> first;
    std::size_t last = 0;
    for (std::size_t i = 0; i < std::size(kVersions); ++i) {
        known |= kVersions[i].flag;
        if ((protocols & kVersions[i].flag) != 0) {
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
    return kVersions[*first].minimum | kVersions[last].maximum;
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

// Sets a DWORD option, the one type of value every option of this layer takes, on the `Target`
// that `handle` holds: the handle's kind is checked, then the value's size, and `apply` judges the
// value and stores it. Success clears the last error, as WinHTTP's does.
template <typename Target, typename Apply>
BOOL setDwordOption(HINTERNET handle, LPVOID buffer, DWORD bufferLength, Apply apply) {
    Target* target = nullptr;
    std::shared_ptr<Target> owner;
    if constexpr (std::is_same_v<Target, Timeouts>) {
        target = timeoutsOf(handle);
    } else {
        owner = internetObject<Target>(handle);
        target = owner.get();
    }
    if (target == nullptr) {
        return FALSE;
    }
    const auto value = dwordOption(buffer, bufferLength);
    if (!value) {
        return FALSE;
    }
    if (!apply(*target, *value)) {
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL setSecureProtocols(Session& session, DWORD protocols) {
    const auto versions = tlsVersionsFor(protocols);
    if (!versions) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    session.tlsVersions = *versions;
    session.secureProtocols = protocols;
    return TRUE;
}

BOOL disableGlobalPooling(Session& session, DWORD value) {
    if (machine().refuseDisableGlobalPooling) {
        return fail(ERROR_WINHTTP_INVALID_OPTION);
    }
    if (value != 1) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    session.ownConnections = true;
    return TRUE;
}

BOOL disableFeature(Request& request, DWORD features) {
    // Any set of flags is taken, as WinHTTP takes it. Redirects are the only one of its features
    // this layer has: it keeps no cookies, authenticates nobody and never reuses a connection.
    if ((features & WINHTTP_DISABLE_REDIRECTS) != 0) {
        request.redirectsDisabled = true;
    }
    return TRUE;
}

bool validTimeout(int milliseconds) {
    return milliseconds >= -1;
}

BOOL setResponseTimeout(Timeouts& timeouts, DWORD value) {
    const int timeout = static_cast<int>(value);
    if (!validTimeout(timeout)) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    timeouts.response = timeout;
    timeouts.responseSet = true;
    return TRUE;
}

// The response time-out as a query reads it. A request or a connection answers only what the
// program set (on it, or on the session before the request was opened), and "none" (-1) until
// then; only the session answers with WinHTTP's own default, which applies all the same.
DWORD queriedResponseTimeout(const Timeouts& timeouts, bool session) {
    return timeouts.responseSet || session ? static_cast<DWORD>(timeouts.response) : 0xFFFFFFFF;
}

// Answers a DWORD option query the WinHTTP way: too small a buffer reports the bytes needed;
// success clears the last error.
BOOL deliverOption(DWORD value, LPVOID buffer, LPDWORD bufferLength) {
    if (buffer == nullptr || *bufferLength < sizeof value) {
        *bufferLength = sizeof value;
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(buffer, &value, sizeof value);
    *bufferLength = sizeof value;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace

Timeouts* timeoutsOf(HINTERNET handle) {
    if (handle == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    const auto& object = static_cast<InternetHandle*>(handle)->object;
    if (const auto session = std::dynamic_pointer_cast<Session>(object)) {
        return &session->timeouts;
    }
    if (const auto request = std::dynamic_pointer_cast<Request>(object)) {
        return &request->timeouts;
    }
    SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
    return nullptr;
}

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
    Timeouts* timeouts = timeoutsOf(handle);
    if (timeouts == nullptr) {
        return FALSE;
    }
    // The response time-out stays as it was, as on Windows: a caller that wants the head bounded
    // as a whole sets WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT itself.
    timeouts->resolve = resolveTimeout;
    timeouts->connect = connectTimeout;
    timeouts->send = sendTimeout;
    timeouts->receive = receiveTimeout;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL WinHttpSetOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD bufferLength) {
    if (handle == nullptr) {
        return fail(ERROR_INVALID_HANDLE);
    }
    switch (option) {
        case WINHTTP_OPTION_SECURE_PROTOCOLS:
            return setDwordOption<Session>(handle, buffer, bufferLength, setSecureProtocols);
        case WINHTTP_OPTION_DISABLE_GLOBAL_POOLING:
            return setDwordOption<Session>(handle, buffer, bufferLength, disableGlobalPooling);
        case WINHTTP_OPTION_DISABLE_FEATURE:
            return setDwordOption<Request>(handle, buffer, bufferLength, disableFeature);
        case WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT:
            return setDwordOption<Timeouts>(handle, buffer, bufferLength, setResponseTimeout);
        default:
            return fail(ERROR_WINHTTP_INVALID_OPTION);
    }
}

BOOL WinHttpQueryOption(HINTERNET handle, DWORD option, LPVOID buffer, LPDWORD bufferLength) {
    if (handle == nullptr) {
        return fail(ERROR_INVALID_HANDLE);
    }
    if (bufferLength == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    const auto& object = static_cast<InternetHandle*>(handle)->object;
    const auto session = std::dynamic_pointer_cast<Session>(object);
    const auto connection = std::dynamic_pointer_cast<Connection>(object);
    // A connection has no time-outs of its own: it answers with its session's.
    const Timeouts& timeouts = connection ? connection->session->timeouts : *timeoutsOf(handle);
    switch (option) {
        case 0:
        case WINHTTP_OPTION_DISABLE_FEATURE:
            // Not an option, and one that can only be set.
            return fail(ERROR_INVALID_PARAMETER);
        case WINHTTP_OPTION_RESOLVE_TIMEOUT:
            return deliverOption(static_cast<DWORD>(timeouts.resolve), buffer, bufferLength);
        case WINHTTP_OPTION_CONNECT_TIMEOUT:
            return deliverOption(static_cast<DWORD>(timeouts.connect), buffer, bufferLength);
        case WINHTTP_OPTION_SEND_TIMEOUT:
            return deliverOption(static_cast<DWORD>(timeouts.send), buffer, bufferLength);
        case WINHTTP_OPTION_RECEIVE_TIMEOUT:
            return deliverOption(static_cast<DWORD>(timeouts.receive), buffer, bufferLength);
        case WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT:
            return deliverOption(queriedResponseTimeout(timeouts, session != nullptr), buffer,
                                 bufferLength);
        case WINHTTP_OPTION_SECURE_PROTOCOLS:
            if (!session) {
                return fail(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
            }
            return deliverOption(session->secureProtocols, buffer, bufferLength);
        case WINHTTP_OPTION_REDIRECT_POLICY:
            return deliverOption(kRedirectPolicy, buffer, bufferLength);
        case WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS:
            return deliverOption(kMaxRedirects, buffer, bufferLength);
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
    inheritCallback(*connection, *session);
    connection->session = std::move(session);
    connection->host = toUtf8(serverName);
    connection->port = serverPort;
    return toHandle(std::move(connection));
}

BOOL WinHttpCloseHandle(HINTERNET handle) {
    if (handle == nullptr) {
        return fail(ERROR_INVALID_HANDLE);
    }
    delete static_cast<InternetHandle*>(handle);
    return TRUE;
}

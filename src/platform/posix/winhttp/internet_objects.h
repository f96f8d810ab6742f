#pragma once

// The objects behind the layer's HINTERNET handles, which the calls on sessions and options
// (sessions.cpp) and those on requests and their redirects (requests.cpp) share.

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/posix/winhttp/win32_winhttp.h"
#include "platform/posix/winhttp/winhttp_transfer.h"

namespace quorvane::layer {

// WinHTTP's defaults, which the system never changes: redirects are followed except from HTTPS
// to HTTP, at most this many for one request.
inline constexpr DWORD kMaxRedirects = 10;
inline constexpr DWORD kRedirectPolicy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;

class InternetObject {
  public:
    virtual ~InternetObject() = default;

    // The status callback set on this handle and the notifications it takes; a handle made from
    // this one starts with the same (inheritCallback).
    WINHTTP_STATUS_CALLBACK callback = nullptr;
    DWORD notifications = 0;
};

inline void inheritCallback(InternetObject& child, const InternetObject& parent) {
    child.callback = parent.callback;
    child.notifications = parent.notifications;
}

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
    // TLS 1.2 and later unless the caller names versions.
    DWORD secureProtocols =
        WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    long tlsVersions = CURL_SSLVERSION_TLSv1_2;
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
    bool redirectsDisabled = false;
    // What the request sends, kept for the hops of a redirect.
    TransferSettings settings;
    // The exchange of the latest hop; a redirect replaces it.
    std::unique_ptr<Transfer> transfer = std::make_unique<Transfer>();
};

inline HINTERNET toHandle(std::shared_ptr<InternetObject> object) {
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

// The time-outs that a session or a request keeps; null with the last error set for a handle of
// neither kind (a connection keeps none of its own).
Timeouts* timeoutsOf(HINTERNET handle);

// Header text goes on the wire one byte per code unit; anything beyond a byte cannot.
std::optional<std::string> toHeaderBytes(std::wstring_view text);

}  // namespace quorvane::layer

#include "http/request_setup.h"

#include <cwchar>
#include <string>

#include "common/build_settings.h"
#include "common/failure.h"
#include "http/url_parts.h"

namespace quorvane {

namespace {

// The connection is made for the one release host; every failure of its setup names it.
[[noreturn]] void failSetup(const std::wstring& host, std::uint32_t code, bool retryable) {
    throwFailure(FailureKind::Network, code, retryable,
                 L"the connection to the release host " + host);
}

void setOption(const std::wstring& host, HINTERNET handle, DWORD option, DWORD value) {
    if (!::WinHttpSetOption(handle, option, &value, sizeof value)) {
        failSetup(host, ::GetLastError(), false);
    }
}

// False when the system cannot give this session connections of its own. Wine refuses the
// option with 12009; a build for the Wine tests alone takes exactly that refusal as accepted
// (see BuildSettings), and every release build gives way to the single stream there.
bool disableGlobalPooling(const std::wstring& host, HINTERNET session) {
    DWORD disable = 1;
    if (::WinHttpSetOption(session, WINHTTP_OPTION_DISABLE_GLOBAL_POOLING, &disable,
                           sizeof disable)) {
        return true;
    }
    const DWORD error = ::GetLastError();
    if (error == ERROR_WINHTTP_INVALID_OPTION) {
        return kBuildSettings.wineTestOnlyAcceptRefusedPooling;
    }
    if (error == ERROR_INVALID_PARAMETER) {
        return false;
    }
    failSetup(host, error, false);
}

// The context of a request is its ExchangeNotes, which the exchange hands WinHttpSendRequest.
void CALLBACK noteExchangeStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID information,
                                 DWORD length) {
    auto* notes = reinterpret_cast<ExchangeNotes*>(context);
    if (notes == nullptr || information == nullptr) {
        return;
    }
    if (status == WINHTTP_CALLBACK_STATUS_RESOLVING_NAME) {
        const auto* name = static_cast<const wchar_t*>(information);
        notes->firstHop.assign(name, ::wcsnlen(name, length));
    } else if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && length >= sizeof(DWORD)) {
        notes->secureFailure |= *static_cast<const DWORD*>(information);
    }
}

}  // namespace

std::optional<RequestHandles> openRequest(const ReleaseDescriptor& release, bool parallel) {
    const std::wstring& releaseHost = release.releaseHost;
    URL_COMPONENTS parts;
    if (!splitUrl(release.releaseUrl, parts)) {
        throwFailure(FailureKind::FileSystem, ::GetLastError(), false,
                     L"the release URL " + release.releaseUrl);
    }
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring objectName(parts.lpszUrlPath, parts.dwUrlPathLength);
    if (parts.dwExtraInfoLength != 0) {
        objectName.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    }

    RequestHandles handles;
    handles.releaseHost = releaseHost;
    handles.session.reset(::WinHttpOpen(release.userAgent.c_str(),
                                        WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                        WINHTTP_NO_PROXY_BYPASS, 0));
    if (!handles.session.valid()) {
        failSetup(releaseHost, ::GetLastError(), true);
    }
    // What the callback notes only sharpens the line a failure prints (which proxy, which fault
    // of a certificate); a system that refuses it still downloads.
    static_cast<void>(::WinHttpSetStatusCallback(
        handles.session.get(), noteExchangeStatus,
        WINHTTP_CALLBACK_FLAG_RESOLVE_NAME | WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0));
    if (!::WinHttpSetTimeouts(handles.session.get(), 5000, 10000, 10000, 5000)) {
        failSetup(releaseHost, ::GetLastError(), false);
    }
    // The receive time-out bounds each wait for bytes; a host that drips its head a line at a
    // time would pass it forever. This bounds the whole head the same, whatever the system's
    // own default for it.
    setOption(releaseHost, handles.session.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, 5000);
    setOption(releaseHost, handles.session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS,
              WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2);
    if (parallel && !disableGlobalPooling(releaseHost, handles.session.get())) {
        return std::nullopt;
    }
    handles.connection.reset(::WinHttpConnect(handles.session.get(), host.c_str(), parts.nPort, 0));
    if (!handles.connection.valid()) {
        failSetup(releaseHost, ::GetLastError(), true);
    }
    const DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
    handles.request.reset(::WinHttpOpenRequest(handles.connection.get(), L"GET", objectName.c_str(),
                                               nullptr, WINHTTP_NO_REFERER,
                                               WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
    if (!handles.request.valid()) {
        failSetup(releaseHost, ::GetLastError(), true);
    }
    setOption(releaseHost, handles.request.get(), WINHTTP_OPTION_DISABLE_FEATURE,
              WINHTTP_DISABLE_REDIRECTS);
    return handles;
}

void closeRequest(RequestHandles& handles) {
    handles.request.reset();
    handles.connection.reset();
    handles.session.reset();
}

}  // namespace quorvane

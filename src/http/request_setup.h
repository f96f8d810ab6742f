#pragma once

#include <optional>
#include <string>

#include "common/release_descriptor.h"
#include "platform/unique_handle.h"

namespace quorvane {

// What WinHTTP reported through the session's status callback while it tried the exchange: the
// name it went to resolve last, which is the proxy's when one is in use, and why a secure
// connection failed (WINHTTP_CALLBACK_STATUS_FLAG_* bits, 0 when it did not say).
struct ExchangeNotes {
    std::wstring firstHop;
    DWORD secureFailure = 0;
};

// The WinHTTP session, connection and request of one exchange with the release host, which
// every failure of the exchange names. Owned by the caller; the handles close in reverse order
// (request, connection, session) when it ends, also while a failure passes. Used by one thread
// only. The status callback writes into `notes` during the calls of one exchange (the request's
// context, set when it is sent), so the handles are not moved while one runs.
struct RequestHandles {
    std::wstring releaseHost;
    ExchangeNotes notes;
    WinHttpHandle session;
    WinHttpHandle connection;
    WinHttpHandle request;
};

// Opens a GET request of `release.releaseUrl` with the fixed client settings. With
// `parallel`, the session's global connection pooling is switched off as well; the result is
// empty, with the session closed again, when the system does not know that option (never
// without `parallel`). Throws Failure otherwise (see the .cpp for each step's kind). Every
// handle opened so far is closed before an exception leaves.
std::optional<RequestHandles> openRequest(const ReleaseDescriptor& release, bool parallel);

void closeRequest(RequestHandles& handles);

}  // namespace quorvane

// What WinHttpQueryOption reports for the options the program sets, and WinHTTP's redirect
// defaults, on handles that never reach the network.

#include <gtest/gtest.h>

#include "platform/unique_handle.h"
#include "platform/win32.h"
#include "wine_detection.h"

namespace quorvane {
namespace {

struct Queried {
    BOOL ok = FALSE;
    DWORD error = 0;
    DWORD value = 0;
    DWORD length = 0;
};

Queried query(HINTERNET handle, DWORD option) {
    Queried result;
    result.length = sizeof result.value;
    result.ok = ::WinHttpQueryOption(handle, option, &result.value, &result.length);
    result.error = result.ok ? 0 : ::GetLastError();
    return result;
}

TEST(WinHttpOptionsTest, QueriesReportWhatWasSet) {
    WinHttpHandle session(::WinHttpOpen(L"Quorvane-Test/1.0", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                        WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    ASSERT_TRUE(session.valid());
    ASSERT_TRUE(::WinHttpSetTimeouts(session.get(), 5000, 10000, 10000, 5000));
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    ASSERT_TRUE(::WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                                   sizeof protocols));
    WinHttpHandle connection(::WinHttpConnect(session.get(), L"release.quorvane.test", 443, 0));
    ASSERT_TRUE(connection.valid());
    WinHttpHandle request(::WinHttpOpenRequest(connection.get(), L"GET", L"/releases/payload.7z",
                                               nullptr, WINHTTP_NO_REFERER,
                                               WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
    ASSERT_TRUE(request.valid());
    // The request's own time-outs, to tell them from the session's it started with.
    ASSERT_TRUE(::WinHttpSetTimeouts(request.get(), 1000, 2000, 3000, 4000));
    // The session's response time-out set on its own, as the program sets it.
    DWORD responseTimeout = 7000;
    ASSERT_TRUE(::WinHttpSetOption(session.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT,
                                   &responseTimeout, sizeof responseTimeout));

    struct Case {
        const char* name;
        HINTERNET handle;
        DWORD option;
        DWORD value;  // expected, unless `error` is set
        DWORD error;
        // Wine 8 differs: it answers 87 to the queries it does not implement (the unknown option
        // included), and keeps the response time-out apart.
        bool wineDiffers = false;
    };
    const Case cases[] = {
        {"session resolve time-out", session.get(), WINHTTP_OPTION_RESOLVE_TIMEOUT, 5000, 0},
        {"session connect time-out", session.get(), WINHTTP_OPTION_CONNECT_TIMEOUT, 10000, 0},
        {"session send time-out", session.get(), WINHTTP_OPTION_SEND_TIMEOUT, 10000, 0},
        {"session receive time-out", session.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, 5000, 0},
        {"session response time-out, set alone", session.get(),
         WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, 7000, 0},
        {"request resolve time-out", request.get(), WINHTTP_OPTION_RESOLVE_TIMEOUT, 1000, 0},
        {"request connect time-out", request.get(), WINHTTP_OPTION_CONNECT_TIMEOUT, 2000, 0},
        {"request send time-out", request.get(), WINHTTP_OPTION_SEND_TIMEOUT, 3000, 0},
        {"request receive time-out", request.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, 4000, 0},
        // WinHttpSetTimeouts sets it with the receive time-out; Wine 8 leaves it at -1.
        {"request response time-out", request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, 4000,
         0, true},
        {"secure protocols", session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS,
         WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2, 0, true},
        {"redirect policy", request.get(), WINHTTP_OPTION_REDIRECT_POLICY,
         WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP, 0, true},
        {"most redirects", request.get(), WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, 10, 0},
        {"unknown option", session.get(), 12345, 0, ERROR_WINHTTP_INVALID_OPTION, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.wineDiffers && test::runningUnderWine()) {
            continue;
        }
        const Queried got = query(c.handle, c.option);
        if (c.error != 0) {
            EXPECT_FALSE(got.ok);
            EXPECT_EQ(got.error, c.error);
        } else {
            EXPECT_TRUE(got.ok) << got.error;
            EXPECT_EQ(got.value, c.value);
            EXPECT_EQ(got.length, sizeof(DWORD));
        }
    }

    // Too small a buffer reports the size a DWORD option needs.
    DWORD length = 0;
    EXPECT_FALSE(
        ::WinHttpQueryOption(session.get(), WINHTTP_OPTION_CONNECT_TIMEOUT, nullptr, &length));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(length, sizeof(DWORD));
}

}  // namespace
}  // namespace quorvane

// What WinHttpQueryOption reports for the options the program sets, and WinHTTP's redirect
// defaults, on handles that never reach the network.

#include <gtest/gtest.h>

#include "platform/unique_handle.h"
#include "platform/win32.h"
#include "wine_detection.h"

namespace quorvane {
namespace {

// The outcome of one option query. `length` is what the call reports back, which the checks
// compare with the size of a DWORD.
struct Queried {
    BOOL ok = FALSE;
    DWORD error = 0;
    DWORD value = 0;
    DWORD length = 0;
};

// For DWORD options only, as the buffer is a single DWORD. The length goes in as the buffer's size
// and may be overwritten by the call. The last error is read at once and only on failure, so
// `error` is 0 whenever `ok` is set.
Queried query(HINTERNET handle, DWORD option) {
    Queried result;
    result.length = sizeof result.value;
    result.ok = ::WinHttpQueryOption(handle, option, &result.value, &result.length);
    result.error = result.ok ? 0 : ::GetLastError();
    return result;
}

// The order of the calls is part of what is tested. The session gets its time-outs before the
// connection and request are opened from it; the request then gets its own, and last the session's
// response time-out changes. Each handle's answers show which of these steps reached it.
TEST(WinHttpOptionsTest, QueriesReportWhatWasSet) {
    // Each handle is declared after the one it is opened from, so they are destroyed in reverse:
    // request, connection, session.
    WinHttpHandle session(::WinHttpOpen(L"Quorvane-Test/1.0", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                        WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    ASSERT_TRUE(session.valid());
    // WinHTTP's own response time-out, before anything sets it.
    const Queried responseDefault = query(session.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT);
    // The arguments are resolve, connect, send and receive, in milliseconds. The response time-out
    // is not among them.
    ASSERT_TRUE(::WinHttpSetTimeouts(session.get(), 5000, 10000, 10000, 5000));
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    ASSERT_TRUE(::WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                                   sizeof protocols));
    // Only records the server name and port; nothing is resolved or contacted until a request is
    // sent.
    WinHttpHandle connection(::WinHttpConnect(session.get(), L"release.quorvane.test", 443, 0));
    ASSERT_TRUE(connection.valid());
    WinHttpHandle request(::WinHttpOpenRequest(connection.get(), L"GET", L"/releases/payload.7z",
                                               nullptr, WINHTTP_NO_REFERER,
                                               WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
    ASSERT_TRUE(request.valid());
    // The request's own time-outs, to tell them from the session's it started with; they leave
    // its response time-out as it was.
    ASSERT_TRUE(::WinHttpSetTimeouts(request.get(), 1000, 2000, 3000, 4000));
    // The session's response time-out set on its own, as the program sets it.
    DWORD responseTimeout = 7000;
    // Set after the request was opened, so the session reports 7000 while the request is still
    // expected to have the default of 90000.
    ASSERT_TRUE(::WinHttpSetOption(session.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT,
                                   &responseTimeout, sizeof responseTimeout));

    // Marks a case without a Wine value of its own. Neither 0 nor 0xFFFFFFFF would do, as both
    // appear as Wine values in the table.
    constexpr DWORD kNoWineValue = 0xDEADBEEF;
    struct Case {
        const char* name;
        HINTERNET handle;
        DWORD option;
        DWORD value;  // expected, unless `error` is set
        DWORD error;
        // Where Wine 8 differs: what it answers instead (a value, or with `wineError` a failure),
        // asserted as a probe that notices when a newer Wine answers as Windows does.
        DWORD wineValue = kNoWineValue;
        DWORD wineError = 0;
    };
    // The connection is never given time-outs, so its rows expect the session's 5000, 10000, 10000
    // and 5000. The request's rows expect its own 1000, 2000, 3000 and 4000.
    const Case cases[] = {
        {"session resolve time-out", session.get(), WINHTTP_OPTION_RESOLVE_TIMEOUT, 5000, 0},
        {"session connect time-out", session.get(), WINHTTP_OPTION_CONNECT_TIMEOUT, 10000, 0},
        {"session send time-out", session.get(), WINHTTP_OPTION_SEND_TIMEOUT, 10000, 0},
        {"session receive time-out", session.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, 5000, 0},
        {"session response time-out, set alone", session.get(),
         WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, 7000, 0},
        {"connection resolve time-out, its session's", connection.get(),
         WINHTTP_OPTION_RESOLVE_TIMEOUT, 5000, 0},
        {"connection connect time-out, its session's", connection.get(),
         WINHTTP_OPTION_CONNECT_TIMEOUT, 10000, 0},
        {"connection send time-out, its session's", connection.get(), WINHTTP_OPTION_SEND_TIMEOUT,
         10000, 0},
        {"connection receive time-out, its session's", connection.get(),
         WINHTTP_OPTION_RECEIVE_TIMEOUT, 5000, 0},
        {"request resolve time-out", request.get(), WINHTTP_OPTION_RESOLVE_TIMEOUT, 1000, 0},
        {"request connect time-out", request.get(), WINHTTP_OPTION_CONNECT_TIMEOUT, 2000, 0},
        {"request send time-out", request.get(), WINHTTP_OPTION_SEND_TIMEOUT, 3000, 0},
        {"request receive time-out", request.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, 4000, 0},
        // WinHttpSetTimeouts leaves it: still WinHTTP's default, which Wine 8 has as -1.
        {"request response time-out", request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, 90000,
         0, 0xFFFFFFFF},
        // Wine 8 does not answer this query.
        {"secure protocols", session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS,
         WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2, 0, 0, ERROR_INVALID_PARAMETER},
        {"redirect policy", request.get(), WINHTTP_OPTION_REDIRECT_POLICY,
         WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP, 0, 0, ERROR_INVALID_PARAMETER},
        {"most redirects", request.get(), WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, 10, 0},
        {"option 0", session.get(), 0, 0, ERROR_INVALID_PARAMETER},
        {"the features switched off, which can only be set", request.get(),
         WINHTTP_OPTION_DISABLE_FEATURE, 0, ERROR_INVALID_PARAMETER},
        // Wine 8 answers 87 to every query it does not implement.
        {"unknown option", session.get(), 12345, 0, ERROR_WINHTTP_INVALID_OPTION, 0,
         ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DWORD value = c.value;
        DWORD error = c.error;
        // Either field marks a difference. For the request's response time-out Windows is expected
        // to answer 90000 and Wine 0xFFFFFFFF; for the secure protocols Windows gives a value and
        // Wine a failure.
        const bool wineDiffers = c.wineValue != kNoWineValue || c.wineError != 0;
        if (wineDiffers && test::runningUnderWine()) {
            value = c.wineValue;
            error = c.wineError;
        }
        // HasFailure covers the whole test so far, so a failure can be put down to this case only
        // if there was none before it.
        const bool failedBefore = ::testing::Test::HasFailure();
        ::SetLastError(0xDEADBEEF);
        const Queried got = query(c.handle, c.option);
        if (error != 0) {
            EXPECT_FALSE(got.ok);
            EXPECT_EQ(got.error, error);
        } else {
            EXPECT_TRUE(got.ok) << got.error;
            EXPECT_EQ(got.value, value);
            EXPECT_EQ(got.length, sizeof(DWORD));
            // The last error held a marker before the query, and `query` does not read or change
            // it on success, so a 0 here was put there by the option call itself.
            EXPECT_EQ(::GetLastError(), 0u) << "a query that succeeds clears the last error";
        }
        // Adds a hint to the plain mismatch above, which on its own would look like a regression.
        // It appears only for the first failure in the test.
        if (wineDiffers && test::runningUnderWine() && !failedBefore &&
            ::testing::Test::HasFailure()) {
            ADD_FAILURE() << "Wine now answers differently, perhaps as Windows does: if so, the "
                             "gap is closed and this case's Wine answer can go";
        }
    }

    const DWORD windowsDefault = 90000;
    if (test::runningUnderWine()) {
        // Uses the value read before any time-out was set; the session itself has long been
        // changed to 7000 by now.
        EXPECT_EQ(responseDefault.value, 0xFFFFFFFFu)
            << "Wine now has Windows' 90 s response time-out: the gap is closed";
    } else {
        EXPECT_TRUE(responseDefault.ok) << responseDefault.error;
        EXPECT_EQ(responseDefault.value, windowsDefault);
    }

    // Too small a buffer reports the size a DWORD option needs.
    DWORD length = 0;
    // With no buffer and a length of 0 the call fails but still writes 4, the same two-call
    // pattern as other size queries.
    EXPECT_FALSE(
        ::WinHttpQueryOption(session.get(), WINHTTP_OPTION_CONNECT_TIMEOUT, nullptr, &length));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(length, sizeof(DWORD));
}

// The features a request switches off are flags, any set of them taken, none of them at all
// included.
TEST(WinHttpOptionsTest, AnySetOfFeaturesMayBeSwitchedOff) {
    WinHttpHandle session(::WinHttpOpen(L"Quorvane-Test/1.0", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                        WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    ASSERT_TRUE(session.valid());
    WinHttpHandle connection(::WinHttpConnect(session.get(), L"release.quorvane.test", 443, 0));
    ASSERT_TRUE(connection.valid());
    // No flag, one known flag, and all bits at once, including bits that name no feature. Each
    // value gets a fresh request, so nothing switched off in one round carries over to the next.
    for (const DWORD features : {DWORD{0}, DWORD{WINHTTP_DISABLE_REDIRECTS}, DWORD{0xFFFFFFFF}}) {
        SCOPED_TRACE(features);
        WinHttpHandle request(::WinHttpOpenRequest(
            connection.get(), L"GET", L"/releases/payload.7z", nullptr, WINHTTP_NO_REFERER,
            WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
        ASSERT_TRUE(request.valid());
        // The call takes a pointer to writable memory, which the const loop variable cannot give.
        DWORD value = features;
        EXPECT_TRUE(
            ::WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &value, sizeof value))
            << ::GetLastError();
    }
}

// A request that has not been sent has no request headers to show; its response headers cannot
// be read yet.
TEST(WinHttpOptionsTest, AnUnsentRequestHasNoHeaders) {
    WinHttpHandle session(::WinHttpOpen(L"Quorvane-Test/1.0", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                        WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    ASSERT_TRUE(session.valid());
    WinHttpHandle connection(::WinHttpConnect(session.get(), L"release.quorvane.test", 443, 0));
    ASSERT_TRUE(connection.valid());
    WinHttpHandle request(::WinHttpOpenRequest(connection.get(), L"GET", L"/releases/payload.7z",
                                               nullptr, WINHTTP_NO_REFERER,
                                               WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
    ASSERT_TRUE(request.valid());
    struct Case {
        const char* name;
        DWORD level;
        const wchar_t* header;
        DWORD error;
    };
    // Both queries fail but for different reasons. The request's own headers can be consulted
    // before sending, and Range was not added; response headers do not exist until a response has
    // been received, so the handle is in the wrong state.
    const Case cases[] = {
        {"a request header by name", WINHTTP_QUERY_CUSTOM | WINHTTP_QUERY_FLAG_REQUEST_HEADERS,
         L"Range", ERROR_WINHTTP_HEADER_NOT_FOUND},
        {"a response header", WINHTTP_QUERY_CUSTOM, L"Content-Encoding",
         ERROR_WINHTTP_INCORRECT_HANDLE_STATE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wchar_t text[64] = {};
        // Counts bytes, not characters. It is set anew in each round because the call may
        // overwrite it.
        DWORD length = sizeof text;
        EXPECT_FALSE(::WinHttpQueryHeaders(request.get(), c.level, c.header, text, &length,
                                           WINHTTP_NO_HEADER_INDEX));
        EXPECT_EQ(::GetLastError(), c.error);
    }
}

}  // namespace
}  // namespace quorvane

// What WinHttpQueryOption reports for the options the program sets, and WinHTTP's redirect
// defaults, on handles that never reach the network.

#include <gtest/gtest.h>

#include <array>

#include "platform/unique_handle.h"
#include "platform/win32.h"
#include "wine_detection.h"

namespace quorvane {
namespace {

// Opens real WinHTTP sessions, connections and requests, sets options on them, and compares what
// reads back or which error a refusal leaves, without sending a request. Handles are opened in the
// order session, connection, request, each from the one before, and several expectations rest on
// whether an option was set before or after a handle was opened. query() turns one read into a
// Queried, which the tests compare with tables of cases under a SCOPED_TRACE naming the row. In
// the first test a row can also carry the answer Wine gives, which replaces the expected one
// there.
struct Queried {
    BOOL ok = FALSE;
    // Stays 0 after a success, whatever the last error holds then; the first test looks at
    // GetLastError() itself for that.
    DWORD error = 0;
    DWORD value = 0;
    // In and out: the size of the buffer before the call, the size WinHTTP reports after it, so 4
    // for a DWORD option.
    DWORD length = 0;
};

// Reads one option into a DWORD. On failure the last error is fetched straight after the call,
// before another API call can overwrite it; on success it is left unread, so the caller can still
// check what the query did to it.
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
    // WinHTTP's own response time-out, before anything sets it.
    const Queried responseDefault = query(session.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT);
    // Resolve, connect, send and receive, in milliseconds. The response time-out is not among the
    // four, which is why it is set separately further down.
    ASSERT_TRUE(::WinHttpSetTimeouts(session.get(), 5000, 10000, 10000, 5000));
    // A variable because WinHttpSetOption takes the value by address together with its size.
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    ASSERT_TRUE(::WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                                   sizeof protocols));
    // WinHttpConnect only records the host and port and makes no connection, so the name never has
    // to resolve.
    WinHttpHandle connection(::WinHttpConnect(session.get(), L"release.quorvane.test", 443, 0));
    ASSERT_TRUE(connection.valid());
    // Opened while the session's response time-out is still unset. Opening it after that option is
    // set below would give the request 7000 where its row expects 0xFFFFFFFF.
    WinHttpHandle request(::WinHttpOpenRequest(connection.get(), L"GET", L"/releases/payload.7z",
                                               nullptr, WINHTTP_NO_REFERER,
                                               WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
    ASSERT_TRUE(request.valid());
    // The request's own time-outs, to tell them from the session's it started with; they leave
    // its response time-out as it was.
    ASSERT_TRUE(::WinHttpSetTimeouts(request.get(), 1000, 2000, 3000, 4000));
    // The session's response time-out set on its own, as the program sets it.
    DWORD responseTimeout = 7000;
    // The connection sees this value although it was opened earlier, and the request does not:
    // their rows expect 7000 and 0xFFFFFFFF.
    ASSERT_TRUE(::WinHttpSetOption(session.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT,
                                   &responseTimeout, sizeof responseTimeout));

    // Marks a row without a Wine value of its own. 0 could not serve, because the rows whose Wine
    // answer is a failure write 0 as their wineValue.
    constexpr DWORD kNoWineValue = 0xDEADBEEF;
    // One query and its expected answer. Rows are filled by position, so one that gives a
    // wineError has to write a wineValue before it, and one that stops after `error` expects the
    // same answer on Windows and under Wine.
    struct Case {
        const char* name;
        HINTERNET handle;
        DWORD option;
        DWORD value;  // expected, unless `error` is set
        // Nonzero means the query must fail with this code; `value` is then not compared.
        DWORD error;
        // Where Wine 8 differs: what it answers instead (a value, or with `wineError` a failure),
        // asserted as a probe that notices when a newer Wine answers as Windows does.
        DWORD wineValue = kNoWineValue;
        // Nonzero marks the row as different under Wine by itself and takes the place of `error`
        // there, so the query has to fail.
        DWORD wineError = 0;
    };
    // The table borrows raw handles; session, connection and request above own them and must stay
    // open until the loop is done.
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
        // Opened before the session's was set, and WinHttpSetTimeouts leaves it: none set.
        {"request response time-out", request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT,
         0xFFFFFFFF, 0},
        {"connection response time-out, its session's", connection.get(),
         WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, 7000, 0},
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
        // Either field is enough. The secure protocols row has wineValue 0 and wineError 87, and
        // both differ from their defaults; a row left at the defaults gives false.
        const bool wineDiffers = c.wineValue != kNoWineValue || c.wineError != 0;
        // Both replacements go together: for the secure protocols row under Wine, the expected
        // success with the TLS 1.2 flag becomes an expected failure with 87. On Windows the Wine
        // fields are ignored.
        if (wineDiffers && test::runningUnderWine()) {
            value = c.wineValue;
            error = c.wineError;
        }
        // HasFailure() speaks for the whole test so far, not for this row. Without this earlier
        // reading, one failed row would make every later row that differs under Wine look changed
        // too.
        const bool failedBefore = ::testing::Test::HasFailure();
        ::SetLastError(0xDEADBEEF);
        // The last error was just filled with a marker, so a 0 seen after a success, or a code
        // seen after a failure, was written by this query and is not left over from the row
        // before.
        const Queried got = query(c.handle, c.option);
        if (error != 0) {
            EXPECT_FALSE(got.ok);
            EXPECT_EQ(got.error, error);
        } else {
            EXPECT_TRUE(got.ok) << got.error;
            EXPECT_EQ(got.value, value);
            // The size WinHTTP reports back, which shows that the option is a DWORD and that
            // `value` was filled completely.
            EXPECT_EQ(got.length, sizeof(DWORD));
            EXPECT_EQ(::GetLastError(), 0u) << "a query that succeeds clears the last error";
        }
        // Adds the hint only if this row is the first in the test to fail, so it points at a
        // changed Wine answer rather than at an earlier failure.
        if (wineDiffers && test::runningUnderWine() && !failedBefore &&
            ::testing::Test::HasFailure()) {
            ADD_FAILURE() << "Wine now answers differently, perhaps as Windows does: if so, the "
                             "gap is closed and this case's Wine answer can go";
        }
    }

    // In milliseconds, so 90 s. It is compared with the reading taken before any option was set on
    // the session; by now the session would answer 7000.
    const DWORD windowsDefault = 90000;
    if (test::runningUnderWine()) {
        // 0xFFFFFFFF is the same value the tests expect wherever no response time-out is set.
        EXPECT_EQ(responseDefault.value, 0xFFFFFFFFu)
            << "Wine now has Windows' 90 s response time-out: the gap is closed";
    } else {
        EXPECT_TRUE(responseDefault.ok) << responseDefault.error;
        EXPECT_EQ(responseDefault.value, windowsDefault);
    }

    // Too small a buffer reports the size a DWORD option needs.
    DWORD length = 0;
    // With no buffer and a length of 0 the call has to fail, yet it still writes the needed size
    // into `length`, which the last check here reads.
    EXPECT_FALSE(
        ::WinHttpQueryOption(session.get(), WINHTTP_OPTION_CONNECT_TIMEOUT, nullptr, &length));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(length, sizeof(DWORD));
}

// A request or a connection reads back only the response time-out that the program set: on
// the session before the request was opened, or on the request itself.
TEST(WinHttpOptionsTest, TheResponseTimeOutReadsBackWhereTheProgramSetIt) {
    // A session of this test's own, with no response time-out set yet; the two readings taken
    // before the first setResponseTimeout() depend on that.
    WinHttpHandle session(::WinHttpOpen(L"Quorvane-Test/1.0", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                        WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    ASSERT_TRUE(session.valid());
    WinHttpHandle connection(::WinHttpConnect(session.get(), L"release.quorvane.test", 443, 0));
    ASSERT_TRUE(connection.valid());
    // Opens one more request on the same connection with the same arguments, so what tells the
    // requests apart is when they were opened and what was set on them afterwards.
    const auto openRequest = [&connection] {
        return WinHttpHandle(::WinHttpOpenRequest(
            connection.get(), L"GET", L"/releases/payload.7z", nullptr, WINHTTP_NO_REFERER,
            WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
    };
    // Takes the value as a parameter so that a literal can be passed while WinHttpSetOption still
    // gets an address. A refusal leaves its reason in the last error for the caller.
    const auto setResponseTimeout = [](HINTERNET handle, DWORD value) {
        return ::WinHttpSetOption(handle, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &value,
                                  sizeof value);
    };
    const WinHttpHandle before = openRequest();
    // Read now and kept: once the session is set to 7000, the same query on this connection
    // answers 7000, as a later row shows.
    const Queried connectionBefore =
        query(connection.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT);
    const Queried requestBefore = query(before.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT);
    // The dividing step of the test: `before` is opened ahead of it, `after` and `own` behind it.
    ASSERT_TRUE(setResponseTimeout(session.get(), 7000)) << ::GetLastError();
    const WinHttpHandle after = openRequest();
    const WinHttpHandle own = openRequest();
    // Replaces the 7000 that a request opened at this point starts with. The session keeps its
    // 7000, since this sets the request alone.
    ASSERT_TRUE(setResponseTimeout(own.get(), 3000)) << ::GetLastError();

    // Holds a finished reading rather than a handle, because two of the readings had to be taken
    // before the session's time-out was set.
    struct Case {
        const char* name;
        Queried got;
        DWORD value;
    };
    const Case cases[] = {
        {"a connection, nothing set yet", connectionBefore, 0xFFFFFFFF},
        {"a request, nothing set yet", requestBefore, 0xFFFFFFFF},
        {"a connection, once its session's is set",
         query(connection.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT), 7000},
        {"a request opened before the session's was set",
         query(before.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT), 0xFFFFFFFF},
        {"a request opened after", query(after.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT),
         7000},
        {"a request that set its own", query(own.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT),
         3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.got.ok) << c.got.error;
        EXPECT_EQ(c.got.value, c.value);
    }
    // Only a session or a request keeps time-outs.
    ::SetLastError(0);
    // The connection reads back 7000 above, but that is its session's value; one of its own is
    // refused. The last error was zeroed first, so the code checked next comes from this call.
    EXPECT_FALSE(setResponseTimeout(connection.get(), 8000));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE));
}

// Setting time-outs that WinHTTP takes clears the last error; a refusal says why.
TEST(WinHttpOptionsTest, SettingTimeOutsReportsThroughTheLastError) {
    WinHttpHandle session(::WinHttpOpen(L"Quorvane-Test/1.0", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                        WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    ASSERT_TRUE(session.valid());
    WinHttpHandle connection(::WinHttpConnect(session.get(), L"release.quorvane.test", 443, 0));
    ASSERT_TRUE(connection.valid());
    WinHttpHandle request(::WinHttpOpenRequest(connection.get(), L"GET", L"/releases/payload.7z",
                                               nullptr, WINHTTP_NO_REFERER,
                                               WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
    ASSERT_TRUE(request.valid());
    // One call of WinHttpSetTimeouts and the last error it must leave.
    struct Case {
        const char* name;
        HINTERNET handle;
        // Signed, because -1 stands for no limit; -2 is refused, as a row below checks.
        std::array<int, 4> timeouts;  // resolve, connect, send, receive
        DWORD error;                  // 0: taken, and the last error cleared
    };
    const Case cases[] = {
        {"a session, no limits", session.get(), {-1, -1, -1, -1}, 0},
        {"a session, limits", session.get(), {5000, 10000, 10000, 5000}, 0},
        {"a request", request.get(), {1000, 2000, 3000, 4000}, 0},
        {"a negative value other than -1",
         session.get(),
         {-2, -1, -1, -1},
         ERROR_INVALID_PARAMETER},
        {"a connection, which keeps none",
         connection.get(),
         {1000, 2000, 3000, 4000},
         ERROR_WINHTTP_INCORRECT_HANDLE_TYPE},
        {"no handle", nullptr, {1000, 2000, 3000, 4000}, ERROR_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::SetLastError(0xDEADBEEF);
        const BOOL ok = ::WinHttpSetTimeouts(c.handle, c.timeouts[0], c.timeouts[1], c.timeouts[2],
                                             c.timeouts[3]);
        // A BOOL means true by any nonzero value, so it is turned into a bool before it is
        // compared with whether the row expects no error.
        EXPECT_EQ(ok != FALSE, c.error == 0);
        // Covers both outcomes: an accepted call must replace the marker 0xDEADBEEF with 0, a
        // refused one with its own code.
        EXPECT_EQ(::GetLastError(), c.error);
    }
    // The connection is left out because it refuses this option, as the test before this one
    // checks.
    for (HINTERNET handle : {session.get(), request.get()}) {
        SCOPED_TRACE(handle == session.get() ? "the response time-out of a session"
                                             : "the response time-out of a request");
        DWORD value = 5000;
        ::SetLastError(0xDEADBEEF);
        EXPECT_TRUE(::WinHttpSetOption(handle, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &value,
                                       sizeof value));
        EXPECT_EQ(::GetLastError(), 0u);
    }
}

// The features a request switches off are flags, any set of them taken, none of them at all
// included.
TEST(WinHttpOptionsTest, AnySetOfFeaturesMayBeSwitchedOff) {
    WinHttpHandle session(::WinHttpOpen(L"Quorvane-Test/1.0", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                        WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    ASSERT_TRUE(session.valid());
    WinHttpHandle connection(::WinHttpConnect(session.get(), L"release.quorvane.test", 443, 0));
    ASSERT_TRUE(connection.valid());
    // No flag, one named flag, and every bit set, including bits without a name here: WinHTTP
    // takes all three.
    for (const DWORD features : {DWORD{0}, DWORD{WINHTTP_DISABLE_REDIRECTS}, DWORD{0xFFFFFFFF}}) {
        SCOPED_TRACE(features);
        // A new request for each round, so that what an earlier round switched off cannot
        // influence the next.
        WinHttpHandle request(::WinHttpOpenRequest(
            connection.get(), L"GET", L"/releases/payload.7z", nullptr, WINHTTP_NO_REFERER,
            WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
        ASSERT_TRUE(request.valid());
        // WinHttpSetOption takes a pointer to non-const data, and the loop variable is const.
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
        // Chooses between request and response headers: with WINHTTP_QUERY_FLAG_REQUEST_HEADERS
        // the request's own are searched, without it the response's.
        DWORD level;
        const wchar_t* header;
        DWORD error;
    };
    const Case cases[] = {
        {"a request header by name", WINHTTP_QUERY_CUSTOM | WINHTTP_QUERY_FLAG_REQUEST_HEADERS,
         L"Range", ERROR_WINHTTP_HEADER_NOT_FOUND},
        {"a response header", WINHTTP_QUERY_CUSTOM, L"Content-Encoding",
         ERROR_WINHTTP_INCORRECT_HANDLE_STATE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wchar_t text[64] = {};
        // In bytes, not characters: 128 for these 64 wide characters on Windows. It is set anew
        // for each row because the call may write to it.
        DWORD length = sizeof text;
        EXPECT_FALSE(::WinHttpQueryHeaders(request.get(), c.level, c.header, text, &length,
                                           WINHTTP_NO_HEADER_INDEX));
        // The two codes tell the cases apart: request headers can already be searched and hold no
        // Range, while response headers cannot be asked for in this state.
        EXPECT_EQ(::GetLastError(), c.error);
    }
}

}  // namespace
}  // namespace quorvane

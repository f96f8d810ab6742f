// The layer's WinHTTP against the test release server: what goes on the wire, what the queries
// answer, and how each kind of failure surfaces.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "payload/payload_generator.h"
#include "platform/ascii_case.h"
#include "platform/posix/machine.h"
#include "platform/posix/winhttp/winhttp_transfer.h"
#include "platform/unique_handle.h"
#include "support/release_server.h"
#include "support/scoped_environment.h"

namespace quorvane::test {
namespace {

// The same path stands as a wide literal in open(), so the two have to change together; otherwise
// the server is asked for something it does not serve.
const std::string kPath = "/releases/payload.7z";
// Payload sizes are written as multiples of this plus a remainder, so that the last read of a body
// comes back partly filled.
constexpr DWORD kBlock = 65536;
// ReadsTheWholeBodyAndSendsExactlyTheCallersHeaders lists every header name on the wire, so a line
// added here has to be added to its expected set.
constexpr wchar_t kHeaders[] = L"Accept-Encoding: identity\r\nCache-Control: no-cache\r\n";

// Members are destroyed in reverse order, so the request closes first, then the connection, then
// the session it was made from.
struct Exchange {
    WinHttpHandle session;
    WinHttpHandle connection;
    WinHttpHandle request;
};

// Tests fill this with designated initializers, which C++ accepts only in the order of
// declaration; moving a field breaks the calls that name several.
struct Settings {
    bool tls12Only = false;
    // In milliseconds. It also becomes the response time-out when headBoundToo is set, so one
    // number then bounds both the head and each wait for body data.
    int receiveTimeout = 5000;
    bool headBoundToo = true;  // the response time-out set to the receive time-out, as the program
                               // does; else WinHTTP's own
    bool redirectsOff = true;  // as the program's requests have it
};

// Makes the three handles and sets their options but sends nothing, so a test can still change an
// option, a callback or the parents before sendAndReceive. The checks are EXPECT_ and not ASSERT_
// because a fatal assertion can stand only in a function that returns void.
Exchange open(const Settings& settings = {}) {
    Exchange e;
    e.session.reset(::WinHttpOpen(L"Quorvane-Test/1.0", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                  WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    EXPECT_TRUE(e.session.valid());
    // The four times are for resolving, connecting, sending and receiving, in milliseconds.
    // Session settings are made before the connection and the request, since in WinHTTP a new
    // handle takes over its parent's settings at that moment.
    EXPECT_TRUE(::WinHttpSetTimeouts(e.session.get(), 5000, 10000, 10000, settings.receiveTimeout));
    if (settings.headBoundToo) {
        DWORD responseTimeout = static_cast<DWORD>(settings.receiveTimeout);
        EXPECT_TRUE(::WinHttpSetOption(e.session.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT,
                                       &responseTimeout, sizeof responseTimeout));
    }
    // This option belongs on the session: OptionErrors shows that a request handle refuses it with
    // ERROR_WINHTTP_INCORRECT_HANDLE_TYPE.
    if (settings.tls12Only) {
        DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
        EXPECT_TRUE(::WinHttpSetOption(e.session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                                       sizeof protocols));
    }
    e.connection.reset(::WinHttpConnect(e.session.get(), L"release.quorvane.test", 443, 0));
    EXPECT_TRUE(e.connection.valid());
    e.request.reset(::WinHttpOpenRequest(e.connection.get(), L"GET", L"/releases/payload.7z",
                                         nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                         WINHTTP_FLAG_SECURE));
    EXPECT_TRUE(e.request.valid());
    // The reverse of the protocol option: the feature switch is taken by a request handle and
    // refused by a session.
    if (settings.redirectsOff) {
        DWORD feature = WINHTTP_DISABLE_REDIRECTS;
        EXPECT_TRUE(::WinHttpSetOption(e.request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &feature,
                                       sizeof feature));
    }
    return e;
}

// Sends the request and waits for the answer; the last error of the failing call, or 0.
DWORD sendAndReceive(HINTERNET request, const wchar_t* headers = kHeaders) {
    // A length of -1 tells WinHTTP that the header text ends at its terminator. If sending fails,
    // the short circuit skips the receive call, so the last error read below is still that of the
    // call that failed.
    if (!::WinHttpSendRequest(request, headers, static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA, 0,
                              0, 0) ||
        !::WinHttpReceiveResponse(request, nullptr)) {
        return ::GetLastError();
    }
    return 0;
}

// The number flag makes the query write a DWORD instead of text. The result stays 0 if the query
// fails, which also records a test failure.
DWORD statusOf(HINTERNET request) {
    DWORD status = 0;
    DWORD length = sizeof status;
    EXPECT_TRUE(::WinHttpQueryHeaders(
        request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
        WINHTTP_HEADER_NAME_BY_INDEX, &status, &length, WINHTTP_NO_HEADER_INDEX));
    return status;
}

// The header's text, or empty when the query fails.
std::wstring headerText(HINTERNET request, DWORD query) {
    // The buffer has room for 4096 characters, but the API counts its length in bytes. A longer
    // value fails the query and so comes back empty, the same as an absent header.
    std::wstring text(4096, L'\0');
    DWORD length = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    if (!::WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &length,
                               WINHTTP_NO_HEADER_INDEX)) {
        return {};
    }
    // On success the length leaves out the terminator, so dividing it by the character size gives
    // the text alone: "1000" comes back as four characters and not five.
    text.resize(length / sizeof(wchar_t));
    return text;
}

// Widens byte by byte, which is right for ASCII only; a multi-byte UTF-8 character would come out
// as several wide ones.
std::wstring widened(const std::string& text) {
    return {text.begin(), text.end()};
}

// Both parts can be set at once: a body that breaks off keeps the bytes that came before the
// failure.
struct Body {
    std::vector<std::byte> bytes;
    DWORD error = 0;  // last error of the read that failed, or 0 when the body ended
};

// Reads until a call succeeds with zero bytes, which is how WinHttpReadData reports the end of the
// body. A failing call ends the loop too, and its error goes out together with what was gathered
// before it.
Body readBody(HINTERNET request, DWORD blockSize = kBlock) {
    Body body;
    std::vector<std::byte> block(blockSize);
    for (;;) {
        DWORD read = 0;
        if (!::WinHttpReadData(request, block.data(), blockSize, &read)) {
            body.error = ::GetLastError();
            return body;
        }
        if (read == 0) {
            return body;
        }
        // A read may deliver less than was asked for, so only the first `read` bytes are taken;
        // the rest of the block is left over from earlier reads.
        body.bytes.insert(body.bytes.end(), block.begin(), block.begin() + read);
    }
}

// Holds the release server of a test and points the layer's machine settings at it. A test calls
// serve() first, because configure() and server() both dereference the server pointer.
class WinHttpTest : public ::testing::Test {
  protected:
    // The machine settings outlive the test object, so they go back to the defaults here.
    // Otherwise the next test would start with this one's trust anchors and a port whose server is
    // gone.
    ~WinHttpTest() override { layer::configureMachine({}); }

    // Serves `payload` as release.quorvane.test, and points the machine at it.
    void serve(std::vector<std::byte> payload, ReleaseServer::Options options = {}) {
        // Path and payload are overwritten here, so a caller's options matter only for the other
        // fields, such as the certificate's host name.
        options.path = kPath;
        options.payload = std::move(payload);
        // A further serve() in the same test replaces the server, so its list of requests starts
        // empty for each case of a loop that calls it.
        server_ = std::make_unique<ReleaseServer>(std::move(options));
        configure([](layer::Machine&) {});
    }

    template <typename Change>
    void configure(Change change) {
        // Starts from a new Machine on each call, so changes made by an earlier configure() are
        // dropped and do not add up. `change` runs after the defaults and may therefore extend the
        // overrides, as the redirect test does, or replace them, as ConnectionFailures does.
        layer::Machine machine;
        machine.trustAnchors = TestCa::instance().caFile();
        // Sends connections for port 443 of the public name to the server's own loopback port,
        // while the URL, the Host header and the name checked in the certificate stay
        // release.quorvane.test.
        machine.connectOverrides = {{"release.quorvane.test", 443, "127.0.0.1", server_->port()}};
        change(machine);
        layer::configureMachine(std::move(machine));
    }

    ReleaseServer& server() { return *server_; }

  private:
    std::unique_ptr<ReleaseServer> server_;
};

// The host of a request URL and of a connect-to entry: an IPv6 literal needs brackets, for its
// colons would otherwise read as the port's.
TEST(TransferHost, OnlyAnIpv6LiteralIsBracketed) {
    struct Case {
        const char* host;
        const char* written;
    };
    const Case cases[] = {
        {"release.quorvane.test", "release.quorvane.test"},
        {"127.0.0.1", "127.0.0.1"},
        {"::1", "[::1]"},
        {"2001:db8::7", "[2001:db8::7]"},
        {"::ffff:192.0.2.7", "[::ffff:192.0.2.7]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(layer::bracketed(c.host), c.written);
    }
}

TEST_F(WinHttpTest, ReadsTheWholeBodyAndSendsExactlyTheCallersHeaders) {
    // 3 * 65536 + 12345 = 208953 bytes, which takes at least four reads of one block, the last of
    // them partly filled.
    const auto payload = makePayload(3 * kBlock + 12345);
    serve(payload);
    const Exchange e = open();
    ASSERT_EQ(sendAndReceive(e.request.get()), 0u);
    EXPECT_EQ(statusOf(e.request.get()), 200u);
    const Body body = readBody(e.request.get());
    EXPECT_EQ(body.error, 0u);
    EXPECT_TRUE(body.bytes == payload);

    const auto requests = server().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, kPath);
    // A multiset keeps repeats, so a header sent twice fails the comparison just as one added by
    // the transfer library would. Names are lowered first because their case carries no meaning in
    // HTTP.
    std::multiset<std::string> names;
    for (const auto& header : requests[0].headers) {
        names.insert(quorvane::asciiLowerCase(header.first));
    }
    EXPECT_EQ(names, (std::multiset<std::string>{"host", "user-agent", "accept-encoding",
                                                 "cache-control"}));
    // No port appears here: the request is for 443, the default of HTTPS, although the connection
    // really goes to another port on loopback.
    EXPECT_EQ(requests[0].header("Host"), "release.quorvane.test");
    EXPECT_EQ(requests[0].header("User-Agent"), "Quorvane-Test/1.0");
    EXPECT_EQ(requests[0].header("Accept-Encoding"), "identity");
}

// Reads much smaller than curl's chunks fill the spill buffer and pause the transfer; reads
// larger than the receive buffer gather several chunks.
TEST_F(WinHttpTest, EveryReadSizeSeesTheWholeBody) {
    // 600001 is a multiple of none of the sizes above 1 tried below, so each of those ends on a
    // short read; with 400000, for example, 200001 bytes remain after one full block.
    const auto payload = makePayload(600001);
    serve(payload);
    for (const DWORD blockSize : {1u, 777u, kBlock, 400000u}) {
        SCOPED_TRACE(blockSize);
        // A new request for each size, since one that has had its answer cannot be sent again;
        // CallsOutOfOrderFailWithTheStateError shows the refusal.
        const Exchange e = open();
        ASSERT_EQ(sendAndReceive(e.request.get()), 0u);
        const Body body = readBody(e.request.get(), blockSize);
        EXPECT_EQ(body.error, 0u);
        EXPECT_TRUE(body.bytes == payload);
    }
}

TEST_F(WinHttpTest, ParentsMayBeClosedBeforeTheRequest) {
    const auto payload = makePayload(kBlock + 1);
    serve(payload);
    Exchange e = open();
    // The session goes first, before its own child, and nothing has been sent yet. The request
    // must hold on to all it needs from both, such as host, user agent and time-outs, to send and
    // read afterwards.
    e.session.reset();
    e.connection.reset();
    ASSERT_EQ(sendAndReceive(e.request.get()), 0u);
    EXPECT_TRUE(readBody(e.request.get()).bytes == payload);
}

TEST_F(WinHttpTest, HeaderQueriesFollowTheWindowsSizeConvention) {
    serve(makePayload(1000));
    const Exchange e = open();
    const HINTERNET request = e.request.get();

    // With no buffer and a length of 0 this is the usual way to ask for a size, but before an
    // answer the state error comes instead of ERROR_INSUFFICIENT_BUFFER.
    DWORD length = 0;
    EXPECT_FALSE(::WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH,
                                       WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                                       &length, WINHTTP_NO_HEADER_INDEX));
    EXPECT_EQ(::GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_STATE) << "before the answer";

    ASSERT_EQ(sendAndReceive(request), 0u);
    // A failed query reports the bytes needed with the terminator, a successful one the bytes
    // written without it. With a wchar_t of 4 bytes that is 20 against 16 for "1000".
    const DWORD needed = 5 * sizeof(wchar_t);  // "1000" and the terminator
    EXPECT_FALSE(::WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH,
                                       WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                                       &length, WINHTTP_NO_HEADER_INDEX));
    EXPECT_EQ(::GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(length, needed);

    // Filled with x and left without a terminator, so the comparison with "1000" further down
    // holds only if the call writes the terminator itself.
    wchar_t text[5] = {L'x', L'x', L'x', L'x', L'x'};
    // One byte too few, and not one character, to show that the limit is checked in bytes; the
    // call puts the needed size back into the same variable.
    length = needed - 1;
    EXPECT_FALSE(::WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH,
                                       WINHTTP_HEADER_NAME_BY_INDEX, text, &length,
                                       WINHTTP_NO_HEADER_INDEX));
    EXPECT_EQ(::GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(length, needed);

    length = needed;
    ASSERT_TRUE(::WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH,
                                      WINHTTP_HEADER_NAME_BY_INDEX, text, &length,
                                      WINHTTP_NO_HEADER_INDEX));
    EXPECT_EQ(length, needed - sizeof(wchar_t));
    EXPECT_EQ(std::wstring(text), L"1000");

    EXPECT_EQ(headerText(request, WINHTTP_QUERY_ETAG), widened(server().etag()));
    EXPECT_EQ(headerText(request, WINHTTP_QUERY_LAST_MODIFIED), widened(server().lastModified()));
    const std::wstring raw = headerText(request, WINHTTP_QUERY_RAW_HEADERS_CRLF);
    EXPECT_TRUE(raw.starts_with(L"HTTP/1.1 200")) << raw.substr(0, 40);
    // The raw block keeps the blank line that ends the head, hence two line ends in a row.
    EXPECT_TRUE(raw.ends_with(L"\r\n\r\n"));

    // This answer is neither a redirect nor a range nor encoded. An absent header is reported as
    // not found even with a zero-length buffer, so a caller can tell it from one that needs more
    // room.
    for (const DWORD absent :
         {WINHTTP_QUERY_LOCATION, WINHTTP_QUERY_CONTENT_RANGE, WINHTTP_QUERY_CONTENT_ENCODING}) {
        length = 0;
        EXPECT_FALSE(::WinHttpQueryHeaders(request, absent, WINHTTP_HEADER_NAME_BY_INDEX,
                                           WINHTTP_NO_OUTPUT_BUFFER, &length,
                                           WINHTTP_NO_HEADER_INDEX));
        EXPECT_EQ(::GetLastError(), ERROR_WINHTTP_HEADER_NOT_FOUND) << absent;
    }
}

// Named headers with the index that walks repeated ones, the parts of the status line, numbers,
// and the errors of a query that cannot be answered.
TEST_F(WinHttpTest, HeaderQueriesByNameIndexAndLevel) {
    serve(makePayload(1000));
    // X-Other stands between the two repeats to show that the index counts occurrences of the name
    // asked for and not header lines. The second repeat differs in case and has spaces around its
    // value, which must not reach the caller.
    server().setScript({.extraHeaders = {"X-Repeat: one", "X-Other: x", "x-repeat:  two "}});
    const Exchange e = open();
    ASSERT_EQ(sendAndReceive(e.request.get()), 0u);
    // A marker inside the table only: the loop turns it into WINHTTP_NO_HEADER_INDEX and never
    // passes the number itself on.
    constexpr DWORD none = ~DWORD{0};  // no index passed
    struct Case {
        const char* name;
        DWORD level;
        const wchar_t* header;
        DWORD index;
        std::wstring text;  // expected, unless `error` is set
        DWORD error;
        // What the index variable holds after the call: one more than before on success, unchanged
        // when the header is not found. Asking for index 1 of X-Repeat gives "two" and leaves 2,
        // and asking for 2 fails and leaves 2.
        DWORD nextIndex;
    };
    const Case cases[] = {
        {"first of a repeated header", WINHTTP_QUERY_CUSTOM, L"X-Repeat", 0, L"one", 0, 1},
        {"second, name case ignored", WINHTTP_QUERY_CUSTOM, L"X-REPEAT", 1, L"two", 0, 2},
        {"past the last", WINHTTP_QUERY_CUSTOM, L"X-Repeat", 2, L"", ERROR_WINHTTP_HEADER_NOT_FOUND,
         2},
        {"without an index, the first", WINHTTP_QUERY_CUSTOM, L"x-repeat", none, L"one", 0, none},
        {"custom name of a known header", WINHTTP_QUERY_CUSTOM, L"Content-Type", none,
         L"application/octet-stream", 0, none},
        {"known level with an index", WINHTTP_QUERY_CONTENT_TYPE, nullptr, 0,
         L"application/octet-stream", 0, 1},
        {"absent", WINHTTP_QUERY_CUSTOM, L"X-Absent", 0, L"", ERROR_WINHTTP_HEADER_NOT_FOUND, 0},
        {"status text", WINHTTP_QUERY_STATUS_TEXT, nullptr, none, L"OK", 0, none},
        {"version", WINHTTP_QUERY_VERSION, nullptr, none, L"HTTP/1.1", 0, none},
        {"status code as text", WINHTTP_QUERY_STATUS_CODE, nullptr, none, L"200", 0, none},
        {"custom without a name", WINHTTP_QUERY_CUSTOM, nullptr, none, L"", ERROR_INVALID_PARAMETER,
         none},
        {"a request header the caller sent",
         WINHTTP_QUERY_CUSTOM | WINHTTP_QUERY_FLAG_REQUEST_HEADERS, L"cache-control", 0,
         L"no-cache", 0, 1},
        {"a request header the caller did not send",
         WINHTTP_QUERY_CUSTOM | WINHTTP_QUERY_FLAG_REQUEST_HEADERS, L"X-Repeat", 0, L"",
         ERROR_WINHTTP_HEADER_NOT_FOUND, 0},
        {"unknown level", 12345, nullptr, none, L"", ERROR_INVALID_PARAMETER, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wchar_t text[256] = {};
        DWORD length = sizeof text;
        // A copy, because the call writes the next index back through the pointer while the table
        // stays constant.
        DWORD index = c.index;
        const BOOL ok = ::WinHttpQueryHeaders(e.request.get(), c.level, c.header, text, &length,
                                              c.index == none ? WINHTTP_NO_HEADER_INDEX : &index);
        if (c.error != 0) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(::GetLastError(), c.error);
        } else {
            ASSERT_TRUE(ok) << ::GetLastError();
            EXPECT_EQ(std::wstring(text), c.text);
            EXPECT_EQ(length, c.text.size() * sizeof(wchar_t));
        }
        if (c.index != none) {
            EXPECT_EQ(index, c.nextIndex);
        }
    }

    // Numbers: a named header read as a DWORD, and the size a too small buffer needs.
    DWORD number = 0;
    DWORD length = sizeof number;
    ASSERT_TRUE(
        ::WinHttpQueryHeaders(e.request.get(), WINHTTP_QUERY_CUSTOM | WINHTTP_QUERY_FLAG_NUMBER,
                              L"Content-Length", &number, &length, WINHTTP_NO_HEADER_INDEX));
    EXPECT_EQ(number, 1000u);
    EXPECT_EQ(length, 4u);
    // Two bytes cannot hold a DWORD, so the query fails and puts the 4 bytes it needs into the
    // same variable.
    length = 2;
    EXPECT_FALSE(::WinHttpQueryHeaders(
        e.request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
        WINHTTP_HEADER_NAME_BY_INDEX, &number, &length, WINHTTP_NO_HEADER_INDEX));
    EXPECT_EQ(::GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(length, 4u);

    // A too small buffer neither delivers nor moves the index on.
    DWORD index = 1;
    // Index 1 selects the second X-Repeat. Since it is still 1 after the failure, a caller can
    // repeat the query with a larger buffer and get the same value instead of skipping it.
    length = 0;
    EXPECT_FALSE(::WinHttpQueryHeaders(e.request.get(), WINHTTP_QUERY_CUSTOM, L"X-Repeat",
                                       WINHTTP_NO_OUTPUT_BUFFER, &length, &index));
    EXPECT_EQ(::GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(length, 4 * sizeof(wchar_t));  // "two" and the terminator
    EXPECT_EQ(index, 1u);
}

TEST_F(WinHttpTest, RangedAnswerAndBodyHeadersComeAsSent) {
    serve(makePayload(1000));
    Script script;
    // Marks the answer as gzip although the payload is not compressed, so a client that tried to
    // decode it would not hand over the bytes as they are.
    script.gzipEncoding = true;
    server().setScript(script);
    const Exchange e = open();
    // Passes its own header text because kHeaders has no Range line. Both ends of a range count,
    // so 10-19 asks for ten bytes, the size checked at the end.
    ASSERT_EQ(
        sendAndReceive(e.request.get(), L"Accept-Encoding: identity\r\nRange: bytes=10-19\r\n"),
        0u);
    EXPECT_EQ(statusOf(e.request.get()), 206u);
    EXPECT_EQ(headerText(e.request.get(), WINHTTP_QUERY_CONTENT_RANGE), L"bytes 10-19/1000");
    EXPECT_EQ(headerText(e.request.get(), WINHTTP_QUERY_CONTENT_ENCODING), L"gzip");
    // Not decoded: the bytes are the entity's own.
    const Body body = readBody(e.request.get());
    EXPECT_EQ(body.bytes.size(), 10u);
}

TEST_F(WinHttpTest, RedirectReachesTheCaller) {
    serve(makePayload(1000));
    Script script;
    script.redirectTo = "https://elsewhere.quorvane.test/other.7z";
    server().setScript(script);
    const Exchange e = open();
    ASSERT_EQ(sendAndReceive(e.request.get()), 0u);
    EXPECT_EQ(statusOf(e.request.get()), 302u);
    EXPECT_EQ(headerText(e.request.get(), WINHTTP_QUERY_LOCATION),
              L"https://elsewhere.quorvane.test/other.7z");
    // Reads the answer to its end before the count is taken, so the single request seen by the
    // server covers the whole exchange and not just its head.
    readBody(e.request.get());
    EXPECT_EQ(server().requests().size(), 1u);
}

// Without WINHTTP_DISABLE_REDIRECTS a request follows redirects as WinHTTP does by default, and
// every hop keeps the request's headers, time-outs and TLS versions and the machine's trust
// anchors and connection overrides; the last answer is the one the queries and reads see.
TEST_F(WinHttpTest, RedirectsAreFollowedUnlessSwitchedOff) {
    const auto payload = makePayload(3000);
    const std::string mirrorUrl = "https://mirror.quorvane.test" + kPath;
    // The defaults describe a redirect that works: no error, status 200 and one request at each
    // server. A case names just what differs from that.
    struct Case {
        const char* name;
        Script origin;
        Script mirror = {};
        bool redirectsOff = false;
        std::string mirrorCertificateHost = {};  // the mirror's own name when empty
        bool tls12Only = false;
        DWORD error = 0;
        DWORD status = 200;  // of the answer the caller sees, when `error` is 0
        // Counts the first request as well: the redirect to itself allows 10 hops after it, which
        // makes 11.
        std::size_t originRequests = 1;
        // Counts requests that got as far as HTTP. A failed TLS handshake leaves 0, while the
        // mirror with the slow head has received its request and leaves 1.
        std::size_t mirrorRequests = 1;
    };
    const Script toMirror{.redirectTo = mirrorUrl};
    // The slow mirror sends 30 pieces 100 ms apart, 3 s in all, against the time-out of 1000 ms
    // set below; no single gap is long enough to fail, so the bound on the whole head must hold
    // after a hop too.
    const Case cases[] = {
        {.name = "301 followed to another host",
         .origin = {.redirectTo = mirrorUrl, .redirectStatus = 301}},
        {.name = "302", .origin = toMirror},
        {.name = "307", .origin = {.redirectTo = mirrorUrl, .redirectStatus = 307}},
        {.name = "308", .origin = {.redirectTo = mirrorUrl, .redirectStatus = 308}},
        {.name = "switched off: the 301 reaches the caller",
         .origin = {.redirectTo = mirrorUrl, .redirectStatus = 301},
         .redirectsOff = true,
         .status = 301,
         .mirrorRequests = 0},
        {.name = "relative location, the final 404 reported",
         .origin = {.redirectTo = "/releases/moved.7z", .redirectStatus = 301},
         .status = 404,
         .originRequests = 2,
         .mirrorRequests = 0},
        {.name = "HTTPS to HTTP is not followed",
         .origin = {.redirectTo = "http://mirror.quorvane.test" + kPath, .redirectStatus = 301},
         .status = 301,
         .mirrorRequests = 0},
        {.name = "the mirror's certificate names another host",
         .origin = toMirror,
         .mirrorCertificateHost = "other.quorvane.test",
         .error = ERROR_WINHTTP_SECURE_FAILURE,
         .mirrorRequests = 0},
        {.name = "TLS 1.2 only meets a TLS 1.3 only mirror",
         .origin = toMirror,
         .mirror = {.tls13Only = true},
         .tls12Only = true,
         .error = ERROR_WINHTTP_SECURE_FAILURE,
         .mirrorRequests = 0},
        {.name = "the mirror's head outlasts the receive time-out",
         .origin = toMirror,
         .mirror = {.slowHeaders = HeadDrip::HeaderLines, .dripCount = 30, .dripIntervalMs = 100},
         .error = ERROR_WINHTTP_TIMEOUT},
        {.name = "a redirect to itself ends after 10 hops",
         .origin = {.redirectTo = "https://release.quorvane.test" + kPath},
         .error = ERROR_WINHTTP_REDIRECT_FAILED,
         .originRequests = 11,
         .mirrorRequests = 0},
        {.name = "a location of another scheme",
         .origin = {.redirectTo = "ftp://mirror.quorvane.test/x.7z"},
         .error = ERROR_WINHTTP_REDIRECT_FAILED,
         .mirrorRequests = 0},
        {.name = "a 302 without a location fails as its Location query would",
         .origin = {.failFirst = 1, .failStatus = 302},
         .error = ERROR_WINHTTP_HEADER_NOT_FOUND,
         .mirrorRequests = 0},
        {.name = "switched off: a 302 without a location reaches the caller",
         .origin = {.failFirst = 1, .failStatus = 302},
         .redirectsOff = true,
         .status = 302,
         .mirrorRequests = 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new origin server for every case, so the request counts below start from zero.
        serve(payload);
        server().setScript(c.origin);
        ReleaseServer::Options options;
        options.hostName = "mirror.quorvane.test";
        options.certificateHostName = c.mirrorCertificateHost;
        options.path = kPath;
        options.payload = payload;
        ReleaseServer mirror(std::move(options));
        mirror.setScript(c.mirror);
        // Runs after serve(), which has already configured the machine without the mirror, and
        // after the mirror is made, since its port is needed here. The entry for the origin is put
        // back by configure() and the mirror's is added to it.
        configure([&](layer::Machine& machine) {
            machine.connectOverrides.push_back(
                {"mirror.quorvane.test", 443, "127.0.0.1", mirror.port()});
        });

        const Exchange e = open(
            {.tls12Only = c.tls12Only, .receiveTimeout = 1000, .redirectsOff = c.redirectsOff});
        EXPECT_EQ(sendAndReceive(e.request.get()), c.error);
        if (c.error == 0) {
            EXPECT_EQ(statusOf(e.request.get()), c.status);
            const Body body = readBody(e.request.get());
            EXPECT_EQ(body.error, 0u);
            // For a redirect or a 404 the body is some other text, so only its clean end is
            // checked.
            if (c.status == 200) {
                EXPECT_TRUE(body.bytes == payload);
            }
        }
        const auto requests = server().requests();
        EXPECT_EQ(requests.size(), c.originRequests);
        // Two requests at the origin occur only in the relative-location case, where the second
        // has to ask for the new path on the same host; the self-redirect makes 11 and passes by.
        if (requests.size() == 2) {
            EXPECT_EQ(requests[1].target, "/releases/moved.7z");
        }
        const auto mirrored = mirror.requests();
        ASSERT_EQ(mirrored.size(), c.mirrorRequests);
        if (!mirrored.empty()) {
            EXPECT_EQ(mirrored[0].target, kPath);
            // Host is the one header that has to change with the hop; the others are the caller's
            // and arrive as they were given to the first request.
            EXPECT_EQ(mirrored[0].header("Host"), "mirror.quorvane.test");
            EXPECT_EQ(mirrored[0].header("User-Agent"), "Quorvane-Test/1.0");
            EXPECT_EQ(mirrored[0].header("Accept-Encoding"), "identity");
            EXPECT_EQ(mirrored[0].header("Cache-Control"), "no-cache");
        }
    }
}

TEST_F(WinHttpTest, RefusesUnsafeHeaderText) {
    serve(makePayload(10));
    const Exchange e = open();
    // A line feed without a carriage return would let one header value start a second header. The
    // call refuses the text as a whole, and the empty request list shows that the harmless first
    // line was not sent either.
    EXPECT_FALSE(::WinHttpSendRequest(e.request.get(), L"X-A: 1\nX-Injected: 2\r\n",
                                      static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA, 0, 0, 0));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(server().requests().empty());
}

TEST_F(WinHttpTest, SecureFailures) {
    struct Case {
        const char* name;
        bool untrusted;
        // An empty string leaves the certificate with the server's own host name.
        std::string certificateHost;
        bool tls13Only;
        bool tls12Only;
        DWORD expected;
    };
    // The two rows with a server that takes TLS 1.3 alone differ only in the client's limit, so
    // the failure of the last one comes from having no version in common and not from the
    // certificate.
    const Case cases[] = {
        {"trusted", false, "", false, true, 0},
        {"untrusted CA", true, "", false, false, ERROR_WINHTTP_SECURE_FAILURE},
        {"other host name", false, "other.quorvane.test", false, false,
         ERROR_WINHTTP_SECURE_FAILURE},
        {"TLS 1.3 only server, any version", false, "", true, false, 0},
        {"TLS 1.3 only server, TLS 1.2 only client", false, "", true, true,
         ERROR_WINHTTP_SECURE_FAILURE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReleaseServer::Options options;
        options.untrustedCertificate = c.untrusted;
        options.certificateHostName = c.certificateHost;
        serve(makePayload(100), options);
        Script script;
        script.tls13Only = c.tls13Only;
        server().setScript(script);
        const Exchange e = open({.tls12Only = c.tls12Only});
        EXPECT_EQ(sendAndReceive(e.request.get()), c.expected);
    }
}

TEST_F(WinHttpTest, FailuresInTheBody) {
    struct Case {
        const char* name;
        Script script;
        DWORD expected;
    };
    // 70000 lies beyond the first block of 65536 bytes, so the failure comes after the body has
    // begun to arrive and in the middle of a later block.
    const Case cases[] = {
        {"stall", {.stallAfter = 70000}, ERROR_WINHTTP_TIMEOUT},
        {"cut", {.cutBodyAfter = 70000}, ERROR_WINHTTP_CONNECTION_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serve(makePayload(4 * kBlock));
        server().setScript(c.script);
        // The stalled server sends nothing more, so this case lasts as long as the receive
        // time-out; 500 ms keeps it short.
        const Exchange e = open({.receiveTimeout = 500});
        ASSERT_EQ(sendAndReceive(e.request.get()), 0u);
        const Body body = readBody(e.request.get());
        EXPECT_EQ(body.error, c.expected);
        // The 4464 bytes after the first block must be handed over before the error is, or a
        // caller would lose data that had already arrived.
        EXPECT_EQ(body.bytes.size(), 70000u) << "every byte before the failure is delivered";
        DWORD read = 0;
        std::byte byte{};
        EXPECT_FALSE(::WinHttpReadData(e.request.get(), &byte, 1, &read));
        EXPECT_EQ(::GetLastError(), c.expected) << "the failure stays";
    }
}

// What the callback below has been told during one send; a test passes its address as the
// request's context.
struct Heard {
    std::vector<std::wstring> resolving;
    // Flags combined with OR, so several reasons for one failure would all show; 0 means that no
    // failure was reported.
    DWORD secureFailure = 0;
};

// The context has to be the address of a living Heard, since it is dereferenced before the status
// is looked at. The type behind `information` depends on the status: a wide string for a name
// being resolved, a DWORD of flags for a secure failure.
void CALLBACK hear(HINTERNET, DWORD_PTR context, DWORD status, LPVOID information, DWORD) {
    auto& heard = *reinterpret_cast<Heard*>(context);
    if (status == WINHTTP_CALLBACK_STATUS_RESOLVING_NAME) {
        heard.resolving.emplace_back(static_cast<const wchar_t*>(information));
    } else if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE) {
        heard.secureFailure |= *static_cast<const DWORD*>(information);
    }
}

// The session's callback hears the name the request goes to resolve, the proxy's when one is in
// use, and why a secure connection failed: the certificate's fault, or the handshake's.
TEST_F(WinHttpTest, TheStatusCallbackHearsTheFirstHopAndWhyASecureConnectionFailed) {
    struct Case {
        const char* name;
        std::string httpsProxy;
        std::string noProxy;
        bool untrusted;
        std::string certificateHost;
        bool tls13Only;
        DWORD error;
        std::wstring firstHop;
        DWORD secureFailure;
    };
    // Nothing is expected to listen on port 1, so the second row fails if the proxy is used, as it
    // should be. The third keeps the same proxy but names the host in no_proxy, and its success
    // shows that the proxy was passed by.
    const Case cases[] = {
        {"direct", "", "", false, "", false, 0, L"release.quorvane.test", 0},
        {"through a proxy that takes no connection", "http://127.0.0.1:1", "", false, "", false,
         ERROR_WINHTTP_CANNOT_CONNECT, L"127.0.0.1", 0},
        {"no_proxy names the host", "http://127.0.0.1:1", "quorvane.test", false, "", false, 0,
         L"release.quorvane.test", 0},
        {"untrusted CA", "", "", true, "", false, ERROR_WINHTTP_SECURE_FAILURE,
         L"release.quorvane.test", WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA},
        {"certificate for another name", "", "", false, "other.quorvane.test", false,
         ERROR_WINHTTP_SECURE_FAILURE, L"release.quorvane.test",
         WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID},
        {"TLS 1.3 only server, TLS 1.2 only client", "", "", false, "", true,
         ERROR_WINHTTP_SECURE_FAILURE, L"release.quorvane.test",
         WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReleaseServer::Options options;
        options.untrustedCertificate = c.untrusted;
        options.certificateHostName = c.certificateHost;
        serve(makePayload(100), options);
        server().setScript({.tls13Only = c.tls13Only});
        // Set before the session is opened and kept until the end of the case, so that proxy
        // variables of the machine running the tests do not decide the first hop.
        const ScopedEnvironment environment(ScopedEnvironment::proxies(c.httpsProxy, c.noProxy));
        // Every row limits the client to TLS 1.2; this matters just for the last one, where the
        // server then has no version to agree on.
        const Exchange e = open({.tls12Only = true});
        // Set on the request itself here; the next test covers a callback taken over from the
        // session. The two flags match the two statuses that hear() deals with.
        ASSERT_NE(::WinHttpSetStatusCallback(
                      e.request.get(), hear,
                      WINHTTP_CALLBACK_FLAG_RESOLVE_NAME | WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0),
                  WINHTTP_INVALID_STATUS_CALLBACK);
        Heard heard;
        // Called directly because sendAndReceive passes no context. The error is read after the
        // send alone, so resolving, connecting and the handshake must already have happened or
        // failed by then.
        const BOOL sent = ::WinHttpSendRequest(e.request.get(), kHeaders, static_cast<DWORD>(-1),
                                               WINHTTP_NO_REQUEST_DATA, 0, 0,
                                               reinterpret_cast<DWORD_PTR>(&heard));
        EXPECT_EQ(sent ? 0 : ::GetLastError(), c.error);
        // Compares the whole list, so a second name, such as the host's after the proxy's, would
        // fail the test.
        EXPECT_EQ(heard.resolving, std::vector<std::wstring>{c.firstHop});
        EXPECT_EQ(heard.secureFailure, c.secureFailure);
    }
}

// A session's callback passes to the connections and requests made from it afterwards.
TEST_F(WinHttpTest, HandlesMadeFromASessionTakeItsCallback) {
    serve(makePayload(100));
    // Opened without a proxy, so the name heard is the host's whatever the variables of the
    // machine running the tests say.
    const WinHttpHandle session(::WinHttpOpen(L"Quorvane-Test/1.0", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                              WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    // The call returns the callback that was set before, and a new session has none. It comes
    // before the connection and the request are made, because they take the callback over at that
    // time.
    EXPECT_EQ(
        ::WinHttpSetStatusCallback(session.get(), hear, WINHTTP_CALLBACK_FLAG_RESOLVE_NAME, 0),
        nullptr);
    const WinHttpHandle connection(
        ::WinHttpConnect(session.get(), L"release.quorvane.test", 443, 0));
    const WinHttpHandle request(::WinHttpOpenRequest(
        connection.get(), L"GET", L"/releases/payload.7z", nullptr, WINHTTP_NO_REFERER,
        WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
    Heard heard;
    ASSERT_TRUE(::WinHttpSendRequest(request.get(), kHeaders, static_cast<DWORD>(-1),
                                     WINHTTP_NO_REQUEST_DATA, 0, 0,
                                     reinterpret_cast<DWORD_PTR>(&heard)));
    EXPECT_EQ(heard.resolving, std::vector<std::wstring>{L"release.quorvane.test"});
    EXPECT_EQ(::WinHttpSetStatusCallback(session.get(), nullptr, 0, 0), hear)
        << "the earlier callback comes back";
}

// A second Content-Length after the right one: the head stays readable, every line of it, and a
// body that has two ends is not read at all; an equal second line changes nothing.
TEST_F(WinHttpTest, ABodyWithTwoLengthsIsNeverRead) {
    struct Case {
        const char* name;
        // The value of the second Content-Length line; the first one gives the true length of 100.
        std::string second;
        DWORD error;
        std::size_t bytes;
    };
    const Case cases[] = {
        {"100, then 9437187", "9437187", ERROR_WINHTTP_INVALID_SERVER_RESPONSE, 0},
        {"100 twice", "100", 0, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serve(makePayload(100));
        server().setScript({.secondContentLength = c.second});
        const Exchange e = open();
        ASSERT_EQ(sendAndReceive(e.request.get()), 0u);
        std::wstring second(64, L'\0');
        DWORD length = static_cast<DWORD>(second.size() * sizeof(wchar_t));
        // Index 1 asks for the second Content-Length line, while headerText below passes no index
        // and so gets the first.
        DWORD index = 1;
        ASSERT_TRUE(::WinHttpQueryHeaders(e.request.get(), WINHTTP_QUERY_CONTENT_LENGTH,
                                          WINHTTP_HEADER_NAME_BY_INDEX, second.data(), &length,
                                          &index));
        second.resize(length / sizeof(wchar_t));
        EXPECT_EQ(second, widened(c.second));
        EXPECT_EQ(headerText(e.request.get(), WINHTTP_QUERY_CONTENT_LENGTH), L"100");
        const Body body = readBody(e.request.get());
        EXPECT_EQ(body.error, c.error);
        // With differing lengths not even the first 100 bytes are handed over, although both
        // lengths would allow them.
        EXPECT_EQ(body.bytes.size(), c.bytes);
    }
}

// With the response time-out set beside it, as the program sets it, the receive time-out bounds
// the whole wait for the answer's head: every piece of a slow head comes well within it, and the
// head still fails once the time-out has passed since the wait began. A head that completes in
// time loses nothing (the interim blocks are dropped).
TEST_F(WinHttpTest, ReceiveTimeoutBoundsTheWholeHead) {
    struct Case {
        const char* name;
        HeadDrip drip;
        unsigned pieces;  // one every 100 ms; the receive time-out is 1000 ms
        DWORD expected;
    };
    // Three pieces take about 300 ms and stay within the 1000 ms; thirty take about 3 s. The gap
    // of 100 ms is the same in all rows, so only the sum can make the difference.
    const Case cases[] = {
        {"header lines, done in time", HeadDrip::HeaderLines, 3, 0},
        {"interim blocks, done in time", HeadDrip::Continues, 3, 0},
        {"header lines for 3 s", HeadDrip::HeaderLines, 30, ERROR_WINHTTP_TIMEOUT},
        {"interim blocks for 3 s", HeadDrip::Continues, 30, ERROR_WINHTTP_TIMEOUT},
    };
    const auto payload = makePayload(5000);
    serve(payload);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same server is used for all rows; a new script replaces the one before and must be
        // in place before the request is sent.
        server().setScript({.slowHeaders = c.drip, .dripCount = c.pieces, .dripIntervalMs = 100});
        const Exchange e = open({.receiveTimeout = 1000});
        ASSERT_EQ(sendAndReceive(e.request.get()), c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(statusOf(e.request.get()), 200u);
            EXPECT_TRUE(readBody(e.request.get()).bytes == payload);
        } else {
            // The buffer is not meant to be filled: reading after the failed wait has to report
            // the time-out again, not the state error of a call made too early.
            DWORD read = 0;
            std::byte byte{};
            EXPECT_FALSE(::WinHttpReadData(e.request.get(), &byte, 1, &read));
            EXPECT_EQ(::GetLastError(), c.expected) << "the failure stays";
        }
    }
}

// The response time-out set alone bounds the head, however generous the receive time-out.
TEST_F(WinHttpTest, ResponseTimeoutAloneBoundsTheHead) {
    serve(makePayload(5000));
    server().setScript(
        {.slowHeaders = HeadDrip::HeaderLines, .dripCount = 30, .dripIntervalMs = 100});
    // open() also gives the session a response time-out of 60000 ms, so the 1000 ms set on the
    // request below must win over it. The head would be complete after about 3 s, so neither of
    // the long limits could end it.
    const Exchange e = open({.receiveTimeout = 60000});
    DWORD responseTimeout = 1000;
    ASSERT_TRUE(::WinHttpSetOption(e.request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT,
                                   &responseTimeout, sizeof responseTimeout));
    EXPECT_EQ(sendAndReceive(e.request.get()), static_cast<DWORD>(ERROR_WINHTTP_TIMEOUT));
}

// WinHttpSetTimeouts alone leaves the whole head to WinHTTP's 90 s default: a head whose pieces
// each come within the receive time-out is taken however long it trickles, and only a wait for a
// single piece longer than the receive time-out ends it.
TEST_F(WinHttpTest, SetTimeoutsAloneBoundsEachWaitOfTheHead) {
    struct Case {
        const char* name;
        unsigned pieces;
        unsigned intervalMs;  // the receive time-out is 1000 ms
        DWORD expected;
    };
    // The first row waits about 3 s in all but 100 ms at a time, the second 2 s at once. Only the
    // second passes the receive time-out of 1000 ms in a single wait.
    const Case cases[] = {
        {"a piece every 100 ms for 3 s", 30, 100, 0},
        {"a piece after 2 s", 1, 2000, ERROR_WINHTTP_TIMEOUT},
    };
    serve(makePayload(5000));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server().setScript({.slowHeaders = HeadDrip::HeaderLines,
                            .dripCount = c.pieces,
                            .dripIntervalMs = c.intervalMs});
        // Leaves the response time-out as WinHTTP has it; with the default of open() the first row
        // would fail as in ReceiveTimeoutBoundsTheWholeHead.
        const Exchange e = open({.receiveTimeout = 1000, .headBoundToo = false});
        EXPECT_EQ(sendAndReceive(e.request.get()), c.expected);
    }
}

// A head past WinHTTP's default bound (64 KiB) fails the request with
// ERROR_WINHTTP_HEADER_SIZE_OVERFLOW, in as many lines as it likes; one just within it is taken.
TEST_F(WinHttpTest, AHeadPastItsBoundFails) {
    // A line is 10 bytes of "X-Filler: ", the value and 2 bytes of line end, so a value of 988
    // makes 1000 bytes.
    const auto lines = [](std::size_t count, std::size_t valueLength) {
        return std::vector<std::string>(count, "X-Filler: " + std::string(valueLength, 'f'));
    };
    struct Case {
        const char* name;
        std::vector<std::string> extraHeaders;
        DWORD expected;
    };
    // The bound is 65536 bytes: 60 lines make 60000 and leave 5536 for the status line and the
    // server's other headers, 70 lines make 70000. The last two rows pass the bound within one
    // line, so it cannot be checked only between lines.
    const Case cases[] = {
        {"60 lines of 1000 bytes", lines(60, 988), 0},
        {"70 lines of 1000 bytes", lines(70, 988), ERROR_WINHTTP_HEADER_SIZE_OVERFLOW},
        {"one line of 70000 bytes", lines(1, 69988), ERROR_WINHTTP_HEADER_SIZE_OVERFLOW},
        {"one line of 200000 bytes", lines(1, 199988), ERROR_WINHTTP_HEADER_SIZE_OVERFLOW},
    };
    serve(makePayload(1000));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server().setScript({.extraHeaders = c.extraHeaders});
        const Exchange e = open();
        ASSERT_EQ(sendAndReceive(e.request.get()), c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(readBody(e.request.get()).bytes.size(), 1000u);
        }
    }
}

TEST_F(WinHttpTest, ConnectionFailures) {
    serve(makePayload(10));
    struct Case {
        const char* name;
        // Where connections for the release host are sent instead of the test server; the second
        // row names a host under .invalid, a top-level domain reserved so that it never resolves.
        layer::ConnectOverride target;
        DWORD expected;
    };
    // Port 1 on loopback has no listener.
    const Case cases[] = {
        {"refused", {"release.quorvane.test", 443, "127.0.0.1", 1}, ERROR_WINHTTP_CANNOT_CONNECT},
        {"unresolvable",
         {"release.quorvane.test", 443, "no-such-host.invalid", 443},
         ERROR_WINHTTP_NAME_NOT_RESOLVED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Assigns a new list, so the entry for the running server is gone and the request cannot
        // reach it by chance.
        configure([&](layer::Machine& machine) { machine.connectOverrides = {c.target}; });
        const Exchange e = open();
        EXPECT_EQ(sendAndReceive(e.request.get()), c.expected);
    }
}

TEST_F(WinHttpTest, OptionErrors) {
    serve(makePayload(10));
    const Exchange e = open();
    DWORD one = 1;
    DWORD tls12 = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    struct Case {
        const char* name;
        // The same option may be right for one kind of handle and wrong for another, so each row
        // names its own.
        HINTERNET handle;
        DWORD option;
        DWORD* value;
        DWORD length;
        DWORD expected;
    };
    // These options take a DWORD of 4 bytes; the last row passes a valid option and handle with a
    // length of 2, so that the length alone is at fault.
    const Case cases[] = {
        {"pooling on a session", e.session.get(), WINHTTP_OPTION_DISABLE_GLOBAL_POOLING, &one, 4,
         0},
        {"unknown option", e.session.get(), 12345, &one, 4, ERROR_WINHTTP_INVALID_OPTION},
        {"protocols on a request", e.request.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &tls12, 4,
         ERROR_WINHTTP_INCORRECT_HANDLE_TYPE},
        {"redirects on a session", e.session.get(), WINHTTP_OPTION_DISABLE_FEATURE, &one, 4,
         ERROR_WINHTTP_INCORRECT_HANDLE_TYPE},
        {"short buffer", e.session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &tls12, 2,
         ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BOOL ok = ::WinHttpSetOption(c.handle, c.option, c.value, c.length);
        EXPECT_EQ(ok != FALSE, c.expected == 0);
        // The last error is looked at after a failure only, since a successful call need not reset
        // it.
        if (!ok) {
            EXPECT_EQ(::GetLastError(), c.expected);
        }
    }

    // The session was opened before this change and accepted the same option in the first row
    // above, so the refusal follows the machine's present settings and not those at the time of
    // opening.
    configure([](layer::Machine& machine) { machine.refuseDisableGlobalPooling = true; });
    EXPECT_FALSE(::WinHttpSetOption(e.session.get(), WINHTTP_OPTION_DISABLE_GLOBAL_POOLING, &one,
                                    sizeof one));
    EXPECT_EQ(::GetLastError(), ERROR_WINHTTP_INVALID_OPTION);
}

TEST_F(WinHttpTest, CallsOutOfOrderFailWithTheStateError) {
    serve(makePayload(10));
    const Exchange e = open();
    DWORD read = 0;
    std::byte byte{};
    // Each call is made one step too early: the answer before sending, then the body before the
    // answer. Neither may spoil the request, which is sent normally right after.
    EXPECT_FALSE(::WinHttpReceiveResponse(e.request.get(), nullptr));
    EXPECT_EQ(::GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    EXPECT_FALSE(::WinHttpReadData(e.request.get(), &byte, 1, &read));
    EXPECT_EQ(::GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    ASSERT_EQ(sendAndReceive(e.request.get()), 0u);
    // The opposite case, one step too late: a request that has its answer does not start over.
    EXPECT_FALSE(::WinHttpSendRequest(e.request.get(), kHeaders, static_cast<DWORD>(-1),
                                      WINHTTP_NO_REQUEST_DATA, 0, 0, 0));
    EXPECT_EQ(::GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
}

TEST_F(WinHttpTest, FourRequestsOnFourThreads) {
    const auto payload = makePayload(8 * kBlock + 7);
    serve(payload);
    // Sized before any thread starts and not resized after, so the references the threads hold
    // stay valid; each thread writes to its own element and needs no lock.
    std::vector<Body> bodies(4);
    std::vector<std::thread> threads;
    for (Body& body : bodies) {
        threads.emplace_back([&body] {
            // Each thread has its own session, connection and request; what the four share is the
            // machine's settings and the server.
            const Exchange e = open();
            DWORD one = 1;
            ::WinHttpSetOption(e.session.get(), WINHTTP_OPTION_DISABLE_GLOBAL_POOLING, &one,
                               sizeof one);
            // Keeps the error of a failed send or receive in the result, so it is reported by the
            // checks after the join. On success the whole Body is replaced, error included.
            body.error = sendAndReceive(e.request.get());
            if (body.error == 0) {
                body = readBody(e.request.get());
            }
        });
    }
    // The results may be read only after every thread has ended, and a std::thread destroyed
    // before it is joined would end the program.
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const Body& body : bodies) {
        EXPECT_EQ(body.error, 0u);
        EXPECT_TRUE(body.bytes == payload);
    }
    // One request for each thread, so no transfer was repeated behind the caller's back or
    // answered from another's.
    EXPECT_EQ(server().requests().size(), 4u);
}

}  // namespace
}  // namespace quorvane::test

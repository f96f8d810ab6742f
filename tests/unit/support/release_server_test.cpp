/*
 * Drives the scripted HTTPS test server with libcurl over loopback and checks its answers, its
 * request log and its TLS behaviour. A `Fetch` describes one request, `fetch` sends it and a
 * `Fetched` holds what came back, to be compared with the payload and validators the server was
 * given. The fixture runs one server, and `setScript` selects the faults it plays and restarts its
 * count of requests. The certificate and shutdown tests build servers of their own, because they
 * need other options or destroy the server midway.
 */
#include "support/release_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "payload/payload_generator.h"
#include "platform/ascii_case.h"

namespace quorvane::test {
namespace {

// The last valid offset is therefore 300006, and the open range from 300000 yields 7 bytes. The
// range rows below spell these numbers out, so a new size means new rows.
constexpr std::uint64_t kSize = 300007;
const std::string kPath = "/releases/Quorvane/8.1.0/test.7z";

struct Fetched {
    CURLcode code = CURLE_OK;
    // Stays 0 when no response arrived at all, as after a failed TLS handshake.
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Returns the first header of that name, whatever its case. A missing header gives nullopt,
    // which differs from an empty value, so a test can demand that a header is absent.
    std::optional<std::string> header(const std::string& name) const {
        for (const auto& [key, value] : headers) {
            if (quorvane::equalIgnoringAsciiCase(key, name)) {
                return value;
            }
        }
        return std::nullopt;
    }
};

// The tests fill this by position, as in {{"X-Second: yes"}, "GET", "/missing"}, so the order of
// the fields matters. A timeout of 0 means no limit to libcurl.
struct Fetch {
    std::vector<std::string> headers{};
    std::string method = "GET";
    std::string target = kPath;
    bool tls12Only = false;
    long timeoutMs = 0;
};

struct CurlDeleter {
    void operator()(CURL* curl) const noexcept { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// `data` has no terminating zero, hence the explicit length. libcurl aborts the transfer when the
// returned count differs from what it passed.
std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// libcurl calls this once per header line, and also for the status line and the closing blank
// line; those have no colon and are skipped.
std::size_t appendHeader(char* data, std::size_t size, std::size_t count, void* out) {
    const std::string line(data, size * count);
    // Only the first colon separates, so a value with colons of its own, such as a URL in
    // Location, stays whole.
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        // For an empty value nothing but CR and LF is left; the search then gives npos, npos + 1
        // is 0, and the whole string is erased as it should be.
        value.erase(value.find_last_not_of("\r\n") + 1);
        static_cast<Fetched*>(out)->headers.emplace_back(line.substr(0, colon), value);
    }
    return size * count;
}

// One request on `curl` (a fresh handle unless the caller wants to reuse its connection), with
// certificate and host-name checks on and the test CA as the only trust anchor.
Fetched fetch(CURL* curl, const ReleaseServer& server, const Fetch& request) {
    const std::string host = "release.quorvane.test:" + std::to_string(server.port());
    const std::string url = "https://" + host + request.target;
    // Maps the name to loopback without DNS, while the certificate is still checked against the
    // real host name. libcurl does not copy its lists, so this one and `headers` have to live
    // until the transfer ends.
    SlistPtr resolve(curl_slist_append(nullptr, (host + ":127.0.0.1").c_str()));
    SlistPtr headers;
    for (const std::string& header : request.headers) {
        // The append returns the head of the same list. Without `release`, `reset` would free the
        // old head and with it the list just extended.
        headers.reset(curl_slist_append(headers.release(), header.c_str()));
    }
    Fetched fetched;
    // Options stay on a handle from one request to the next, so each is set every time, even to
    // null or 0. Otherwise a reused handle would send the headers of the request before.
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve.get());
    curl_easy_setopt(curl, CURLOPT_CAINFO, TestCa::instance().caFile().c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // The custom method changes only the word that is sent. Without this option libcurl would wait
    // for a body after HEAD, which never comes.
    curl_easy_setopt(curl, CURLOPT_NOBODY, request.method == "HEAD" ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &fetched.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, appendHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &fetched);
    // The lower half of the value is the minimum version and the upper half the maximum. TLSv1_2
    // alone means 1.2 or later; with the MAX flag added it means exactly 1.2.
    curl_easy_setopt(curl, CURLOPT_SSLVERSION,
                     request.tls12Only
                         ? long{CURL_SSLVERSION_TLSv1_2} | long{CURL_SSLVERSION_MAX_TLSv1_2}
                         : long{CURL_SSLVERSION_TLSv1_2});
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request.timeoutMs);
    fetched.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &fetched.status);
    return fetched;
}

// Uses a fresh handle, so each call opens a connection of its own.
Fetched fetch(const ReleaseServer& server, const Fetch& request = {}) {
    CurlPtr curl(curl_easy_init());
    return fetch(curl.get(), server, request);
}

// The caller must keep `first` + `count` within the payload; it is not checked here.
std::string bytesOf(const std::vector<std::byte>& payload, std::size_t first, std::size_t count) {
    return std::string(reinterpret_cast<const char*>(payload.data()) + first, count);
}

class ReleaseServerTest : public ::testing::Test {
  protected:
    static ReleaseServer::Options options() {
        ReleaseServer::Options o;
        o.path = kPath;
        o.payload = makePayload(kSize);
        // The same length as the first payload, so a changed entity shows in its bytes and
        // validators but not in its size.
        o.alternatePayload = makePayload(kSize, 7);
        return o;
    }
    // The expected bytes. The server gets a second set from the same function, which works because
    // `makePayload` gives the same result for the same arguments.
    const ReleaseServer::Options options_ = options();
    ReleaseServer server_{options()};
};

TEST_F(ReleaseServerTest, ServesTheWholeEntityWithItsValidators) {
    const Fetched fetched = fetch(server_);
    ASSERT_EQ(fetched.code, CURLE_OK);
    EXPECT_EQ(fetched.status, 200);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both bodies on a mismatch, 300007
    // bytes each.
    EXPECT_TRUE(fetched.body == bytesOf(options_.payload, 0, kSize));
    EXPECT_EQ(fetched.header("Content-Length"), std::to_string(kSize));
    EXPECT_EQ(fetched.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(fetched.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(fetched.header("ETag"), server_.etag());
    EXPECT_EQ(fetched.header("Last-Modified"), server_.lastModified());
    EXPECT_EQ(fetched.header("Content-Encoding"), std::nullopt);
    // A strong tag begins with its quote; a weak one would begin with W/.
    EXPECT_EQ(server_.etag().front(), '"');
    EXPECT_NE(server_.etag(), server_.etag(EtagMode::Strong, true));
    EXPECT_NE(server_.lastModified(), server_.lastModified(true));
}

// Ranges, If-Range and the scripted faults, each as one request against a fresh script.
TEST_F(ReleaseServerTest, AnswersRequestsByRangeValidatorAndScript) {
    const std::string size = std::to_string(kSize);
    const std::string strong = server_.etag();
    const std::string weak = server_.etag(EtagMode::Weak);
    const std::string date = server_.lastModified();
    // In these rows a range is honoured only if If-Range matches strongly: the current strong tag
    // or the current date. A weak tag fails even when it is identical, and any mismatch gives the
    // whole entity with 200 instead of an error. Several ranges in one header are also answered
    // with the whole entity.
    struct Case {
        const char* name;
        Script script;
        Fetch request;
        long status;
        std::optional<std::string> contentRange;  // nullopt: no Content-Range header
        // Position and length of the expected body within the payload: bytes=10-19 gives 10 and
        // 10. They count only for status 200 and 206.
        std::size_t bodyFirst;
        std::size_t bodyLength;
        // Further headers to check; nullopt as the value demands that the header is missing.
        std::vector<std::pair<std::string, std::optional<std::string>>> headers{};
        // What libcurl itself reports. A body cut after 1000 bytes is a partial file because
        // Content-Length promised 300007, whereas a Content-Length of 5 on a ten-byte range ends
        // the transfer after 5 bytes with no error.
        CURLcode code = CURLE_OK;
    };
    // clang-format off
    const Case cases[] = {
        {"closed range", {}, {{"Range: bytes=10-19"}}, 206, "bytes 10-19/" + size, 10, 10},
        {"first byte", {}, {{"Range: bytes=0-0"}}, 206, "bytes 0-0/" + size, 0, 1},
        {"open range", {}, {{"Range: bytes=300000-"}}, 206, "bytes 300000-300006/" + size,
         300000, 7},
        {"last offset past the end", {}, {{"Range: bytes=300000-999999"}}, 206,
         "bytes 300000-300006/" + size, 300000, 7},
        {"several ranges", {}, {{"Range: bytes=0-1,5-6"}}, 200, std::nullopt, 0, kSize},
        {"unsatisfiable", {}, {{"Range: bytes=" + size + "-"}}, 416, "bytes */" + size, 0, 0},
        {"If-Range strong match", {}, {{"Range: bytes=5-", "If-Range: " + strong}}, 206,
         "bytes 5-300006/" + size, 5, kSize - 5},
        {"If-Range strong mismatch", {}, {{"Range: bytes=5-", "If-Range: \"other\""}}, 200,
         std::nullopt, 0, kSize},
        {"If-Range with the changed entity's tag", {},
         {{"Range: bytes=5-", "If-Range: " + server_.etag(EtagMode::Strong, true)}}, 200,
         std::nullopt, 0, kSize},
        {"If-Range date match", {}, {{"Range: bytes=5-9", "If-Range: " + date}}, 206,
         "bytes 5-9/" + size, 5, 5},
        {"If-Range other date", {},
         {{"Range: bytes=5-9", "If-Range: " + server_.lastModified(true)}}, 200, std::nullopt,
         0, kSize},
        {"If-Range date without Last-Modified", {.lastModified = false},
         {{"Range: bytes=5-9", "If-Range: " + date}}, 200, std::nullopt, 0, kSize,
         {{"Last-Modified", std::nullopt}}},
        {"weak tag in If-Range", {.etag = EtagMode::Weak},
         {{"Range: bytes=5-9", "If-Range: " + weak}}, 200, std::nullopt, 0, kSize,
         {{"ETag", weak}}},
        {"strong form of a weak tag", {.etag = EtagMode::Weak},
         {{"Range: bytes=5-9", "If-Range: " + strong}}, 200, std::nullopt, 0, kSize},
        {"no ETag", {.etag = EtagMode::None}, {{"Range: bytes=5-9", "If-Range: " + strong}}, 200,
         std::nullopt, 0, kSize, {{"ETag", std::nullopt}}},
        {"HEAD", {}, {{}, "HEAD"}, 200, std::nullopt, 0, 0,
         {{"Content-Length", size}}},
        {"other path", {}, {{}, "GET", "/releases/other.7z"}, 404, std::nullopt, 0, 0},
        {"other method", {}, {{}, "DELETE"}, 405, std::nullopt, 0, 0,
         {{"Allow", "GET, HEAD"}}},
        {"first request fails", {.failFirst = 1, .failStatus = 429}, {}, 429, std::nullopt, 0, 0},
        {"ranges ignored", {.ignoreRanges = true}, {{"Range: bytes=0-0"}}, 200, std::nullopt, 0,
         kSize},
        {"If-Range ignored", {.ignoreIfRange = true},
         {{"Range: bytes=5-9", "If-Range: \"other\""}}, 206, "bytes 5-9/" + size, 5, 5},
        {"always 416, before If-Range", {.answer416 = true},
         {{"Range: bytes=0-0", "If-Range: \"other\""}}, 416, "bytes */" + size, 0, 0},
        {"wrong Content-Range", {.contentRangeOverride = "bytes 0-1/2"}, {{"Range: bytes=0-0"}},
         206, "bytes 0-1/2", 0, 1},
        {"wrong Content-Length", {.contentLengthOverride = "5"}, {{"Range: bytes=0-9"}}, 206,
         "bytes 0-9/" + size, 0, 5, {{"Content-Length", "5"}}},
        {"no Content-Length", {.omitContentLength = true}, {{"Range: bytes=0-9"}}, 206,
         "bytes 0-9/" + size, 0, 10, {{"Content-Length", std::nullopt}}},
        {"gzip label", {.gzipEncoding = true}, {{"Range: bytes=0-9"}}, 206, "bytes 0-9/" + size, 0,
         10, {{"Content-Encoding", "gzip"}}},
        {"body cut", {.cutBodyAfter = 1000}, {}, 200, std::nullopt, 0, 1000, {},
         CURLE_PARTIAL_FILE},
        {"body cut for this request alone", {.cutBodyAfter = 1000, .cutOnlyRequest = 1}, {}, 200,
         std::nullopt, 0, 1000, {}, CURLE_PARTIAL_FILE},
        {"body cut for a later request alone", {.cutBodyAfter = 1000, .cutOnlyRequest = 2}, {}, 200,
         std::nullopt, 0, kSize},
        {"body stalls", {.stallAfter = 1000}, {.timeoutMs = 500}, 200, std::nullopt, 0, 1000, {},
         CURLE_OPERATION_TIMEDOUT},
        {"slow rate", {.rateBytesPerSecond = 4 << 20}, {}, 200, std::nullopt, 0, kSize},
        {"redirect", {.redirectTo = "https://elsewhere.test/x.7z"}, {}, 302, std::nullopt, 0, 0,
         {{"Location", "https://elsewhere.test/x.7z"}}},
        {"TLS 1.2 client", {}, {.tls12Only = true}, 200, std::nullopt, 0, kSize},
        {"TLS 1.2 client, 1.3 only", {.tls13Only = true}, {.tls12Only = true}, 0, std::nullopt, 0,
         0, {}, CURLE_SSL_CONNECT_ERROR},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Restarts the count of requests, so "first request" means this row's single one, however
        // many rows came before. That is why cutOnlyRequest = 1 cuts this body and 2 leaves it
        // whole.
        server_.setScript(c.script);
        const Fetched fetched = fetch(server_, c.request);
        EXPECT_EQ(fetched.code, c.code);
        EXPECT_EQ(fetched.status, c.status);
        EXPECT_EQ(fetched.header("Content-Range"), c.contentRange);
        if (c.status == 200 || c.status == 206) {
            EXPECT_TRUE(fetched.body == bytesOf(options_.payload, c.bodyFirst, c.bodyLength))
                << "got " << fetched.body.size() << " bytes";
        }
        for (const auto& [name, value] : c.headers) {
            EXPECT_EQ(fetched.header(name), value) << name;
        }
    }
}

TEST_F(ReleaseServerTest, CountsScriptedRequestsFromTheScript) {
    // Failed requests count as well: numbers 1 and 2 get 503, number 3 the original entity and
    // number 4 the changed one.
    server_.setScript({.failFirst = 2, .changeEntityAfter = 3});
    EXPECT_EQ(fetch(server_).status, 503);
    EXPECT_EQ(fetch(server_).status, 503);
    const Fetched original = fetch(server_, {{"Range: bytes=0-9"}});
    EXPECT_EQ(original.header("ETag"), server_.etag());

    // The changed entity has its own validators, so the old ones no longer match.
    const Fetched changed = fetch(server_, {{"Range: bytes=0-9", "If-Range: " + server_.etag()}});
    // The old tag no longer matches, so the range is dropped and the whole alternate payload
    // arrives.
    EXPECT_EQ(changed.status, 200);
    EXPECT_EQ(changed.header("ETag"), server_.etag(EtagMode::Strong, true));
    EXPECT_EQ(changed.header("Last-Modified"), server_.lastModified(true));
    EXPECT_TRUE(changed.body == bytesOf(options_.alternatePayload, 0, kSize));
}

TEST_F(ReleaseServerTest, RecordsEachRequestAsReceivedOverOneConnection) {
    // One handle for both requests, because libcurl keeps the connection open inside the handle.
    CurlPtr curl(curl_easy_init());
    const Fetch request{
        {"Accept-Encoding: identity", "Cache-Control: no-cache", "Range: bytes=0-0"}};
    ASSERT_EQ(fetch(curl.get(), server_, request).status, 206);
    ASSERT_EQ(fetch(curl.get(), server_, {{"X-Second: yes"}, "GET", "/missing"}).status, 404);
    // Starts at -1 so that a query that sets nothing cannot pass for 0. libcurl counts only the
    // connections opened by the latest transfer.
    long newConnections = -1;
    curl_easy_getinfo(curl.get(), CURLINFO_NUM_CONNECTS, &newConnections);
    EXPECT_EQ(newConnections, 0) << "the second request reuses the kept-alive connection";

    const std::vector<RecordedRequest> log = server_.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].target, kPath);
    std::vector<std::string> names;
    for (const auto& header : log[0].headers) {
        names.push_back(header.first);
    }
    // Host and Accept come from libcurl itself, followed by the request's own headers in the order
    // they were listed.
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "Accept", "Accept-Encoding", "Cache-Control",
                                               "Range"}));
    // Asked for in lower case although it was sent as Range: the lookup in the log ignores case
    // too.
    EXPECT_EQ(log[0].header("range"), "bytes=0-0");
    EXPECT_FALSE(log[0].hasHeader("If-Range"));
    // The raw block leaves out the request line and the closing blank line but keeps the order,
    // spacing and line ends as sent.
    EXPECT_EQ(log[0].rawHeaderBlock,
              "Host: release.quorvane.test:" + std::to_string(server_.port()) +
                  "\r\nAccept: */*\r\nAccept-Encoding: identity\r\nCache-Control: no-cache\r\n"
                  "Range: bytes=0-0\r\n");
    EXPECT_EQ(log[1].target, "/missing");
    EXPECT_EQ(log[1].header("X-Second"), "yes");
    // Connections are numbered from 1 in the order they come, so equal numbers here mean that both
    // requests shared one.
    EXPECT_EQ(log[0].connection, 1u);
    EXPECT_EQ(log[1].connection, 1u);
    // Another client comes on a connection of its own.
    ASSERT_EQ(fetch(server_).status, 200);
    EXPECT_EQ(server_.requests().back().connection, 2u);

    server_.clearRequests();
    EXPECT_TRUE(server_.requests().empty());
}

TEST(ReleaseServerCertificateTest, ClientsRejectCertificatesTheyCannotVerify) {
    struct Case {
        const char* name;
        bool untrusted;
        std::string certificateHostName;
        // Both kinds of rejection give the same libcurl code, so each failing row changes a single
        // setting from the row that passes.
        CURLcode code;
    };
    const Case cases[] = {
        {"trusted, right name", false, "", CURLE_OK},
        {"untrusted issuer", true, "", CURLE_PEER_FAILED_VERIFICATION},
        {"other host name", false, "other.quorvane.test", CURLE_PEER_FAILED_VERIFICATION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReleaseServer server({.path = kPath,
                              .payload = makePayload(100),
                              .untrustedCertificate = c.untrusted,
                              .certificateHostName = c.certificateHostName});
        EXPECT_EQ(fetch(server).code, c.code);
    }
}

// A client that stops reading leaves the server blocked in a write; destroying the server must
// still end that connection instead of waiting for the client.
TEST(ReleaseServerShutdownTest, EndsConnectionsWhoseClientStoppedReading) {
    // 32 << 20 is 33554432 bytes, meant to be far more than the socket buffers take in, so the
    // server cannot finish writing while the client pauses. The pointer lets the test destroy the
    // server at a chosen moment.
    auto server = std::make_unique<ReleaseServer>(
        ReleaseServer::Options{.path = kPath, .payload = makePayload(32 << 20)});
    // Shared by the test and the client thread. `released` is atomic because both use it;
    // `signalled` is touched only by the callback in the client thread.
    struct Reader {
        std::promise<void> firstBytes;
        std::atomic<bool> released{false};
        bool signalled = false;
    } reader;
    // The plus turns the lambda into a plain function pointer. `curl_easy_setopt` is variadic and
    // would otherwise be handed the lambda object.
    const auto onBody = +[](char*, std::size_t size, std::size_t count, void* out) -> std::size_t {
        auto* r = static_cast<Reader*>(out);
        // A promise can be fulfilled only once; a second `set_value` would throw, and through
        // libcurl's C code at that.
        if (!r->signalled) {
            r->signalled = true;
            r->firstBytes.set_value();
        }
        // While this loop holds the callback, libcurl reads nothing more from the socket. It ends
        // only through `released`, so that must be set before the join.
        while (!r->released) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return size * count;
    };
    // Copied beforehand, because the client thread runs on while the server is destroyed.
    const unsigned port = server->port();
    CURLcode code = CURLE_OK;
    std::thread client([&] {
        const std::string host = "release.quorvane.test:" + std::to_string(port);
        SlistPtr resolve(curl_slist_append(nullptr, (host + ":127.0.0.1").c_str()));
        CurlPtr curl(curl_easy_init());
        curl_easy_setopt(curl.get(), CURLOPT_URL, ("https://" + host + kPath).c_str());
        curl_easy_setopt(curl.get(), CURLOPT_RESOLVE, resolve.get());
        curl_easy_setopt(curl.get(), CURLOPT_CAINFO, TestCa::instance().caFile().c_str());
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reader);
        code = curl_easy_perform(curl.get());
    });
    reader.firstBytes.get_future().wait();
    // Time for the socket buffers to fill, so that the server really is blocked in SSL_write.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The order is the point of the test: the client is still held here. Were it released first,
    // it could drain the body and unblock the server by itself.
    server.reset();
    reader.released = true;
    client.join();
    // Read only after the join, since the client thread writes it. CURLE_OK would mean the whole
    // body had arrived; which error comes instead does not matter.
    EXPECT_NE(code, CURLE_OK);
}

}  // namespace
}  // namespace quorvane::test

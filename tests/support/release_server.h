#pragma once

// The test release server: a real HTTPS server on a loopback port with a certificate from the
// test CA, serving one payload with single-range and If-Range handling by the HTTP rules, and
// scripted faults. Usable in-process from C++ and, through tools/release_server.cpp, from the
// command line. It records every request it sees, so tests assert on what the program sent.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::test {

// A CA made once per process (EC P-256 keys, PEM files in a temporary directory under /tmp that
// the creating process removes at exit), and server certificates it signs. Thread-safe.
class TestCa {
  public:
    static const TestCa& instance();
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    const std::string& caFile() const;  // PEM of the CA, to use as trust anchor
    // A certificate and key (PEM files) for `hostName`, signed by this CA: subjectAltName
    // DNS:hostName, extended key usage serverAuth. Made once per name.
    struct Leaf {
        std::string certFile;
        std::string keyFile;
    };
    Leaf leafFor(const std::string& hostName) const;
    // A certificate for `hostName` signed by a different CA that nobody trusts.
    Leaf untrustedLeafFor(const std::string& hostName) const;

  private:
    TestCa();
    struct State;
    std::unique_ptr<State> state_;
};

enum class EtagMode { Strong, Weak, None };

// How a slow head trickles in: filler header lines after the status line, or interim
// "100 Continue" blocks before it.
enum class HeadDrip { None, HeaderLines, Continues };

// What the server does; every field can be changed while it runs (setScript). The request
// counts of failFirst and changeEntityAfter run from the moment the script was set.
struct Script {
    EtagMode etag = EtagMode::Strong;
    std::string etagOverride{};  // sent as the ETag instead of the entity's when set
    bool lastModified = true;
    unsigned failFirst = 0;  // answer the first N requests with failStatus
    unsigned failStatus = 503;
    bool ignoreRanges = false;            // answer 200 with the whole entity to ranged requests
    bool ignoreIfRange = false;           // serve ranges even when If-Range does not match
    bool answer416 = false;               // answer 416 to every ranged request
    std::string contentRangeOverride{};   // sent instead of the correct Content-Range when set
    std::string contentLengthOverride{};  // sent instead of the correct Content-Length when set
    // A second Content-Length or Content-Range line with this value, after the right one, as a
    // proxy that merges two heads sends it; the body stays framed by the right one.
    std::string secondContentLength{};
    std::string secondContentRange{};
    bool repeatLengthAndRange = false;  // send the right Content-Length and Content-Range twice
    bool omitContentLength = false;
    bool gzipEncoding = false;       // add "Content-Encoding: gzip" (body unchanged)
    std::int64_t cutBodyAfter = -1;  // close the connection after this many body bytes
    unsigned cutOnlyRequest = 0;     // when set, cutBodyAfter holds for the Nth request alone
    std::int64_t stallAfter = -1;    // stop sending (keep the connection open) after N body bytes
    std::uint64_t rateBytesPerSecond = 0;  // per-connection limit; 0 for none
    unsigned changeEntityAfter = 0;        // from request N+1 on, serve the alternate entity
    bool alternateEntity = false;          // serve the alternate entity to every request
    std::string redirectTo{};              // answer redirectStatus with this Location
    unsigned redirectStatus = 302;
    // Before the rest of the answer, dripCount pieces of the head, one every dripIntervalMs; the
    // drip stops early when the client hangs up.
    HeadDrip slowHeaders = HeadDrip::None;
    unsigned dripCount = 20;
    unsigned dripIntervalMs = 100;
    bool tls13Only = false;  // offer TLS 1.3 only (takes effect for new connections)
    // Speak plain HTTP, as a host whose 443 was left without TLS (for new connections): the
    // client's hello is answered with 400 Bad Request and the connection closed; no request is
    // logged, since none arrived.
    bool plainHttp = false;
    std::vector<std::string> extraHeaders{};  // header lines added to every answer, as given
};

struct RecordedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, as received
    // The request's header lines exactly as received, each with its line end; without the
    // request line and without the empty line that ends the block.
    std::string rawHeaderBlock;
    std::chrono::steady_clock::time_point receivedAt{};  // when its header block was complete
    unsigned connection = 0;  // the connection it came on: 1 for the server's first, and so on
    // The value of the first header of that name (case-insensitive), or empty.
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
};

class ReleaseServer {
  public:
    struct Options {
        std::string hostName = "release.quorvane.test";  // certificate name
        std::string path{};                              // served path, e.g. "/releases/..."
        std::vector<std::byte> payload{};                // the entity
        // The changed entity (same length); when empty, the same bytes under other validators.
        std::vector<std::byte> alternatePayload{};
        bool untrustedCertificate = false;
        std::string certificateHostName{};  // when set, the certificate names this host instead
        std::string address = "127.0.0.1";  // listening address (IPv4)
        unsigned port = 0;                  // listening port; 0 for an ephemeral one
        // Called from the connection threads with one line per answered request.
        std::function<void(const std::string&)> requestLog{};
    };
    // Starts listening and serving; throws std::runtime_error when the socket or TLS set-up fails.
    explicit ReleaseServer(Options options);
    // Stops accepting, shuts every connection down (also stalled ones) and joins all threads.
    ~ReleaseServer();
    ReleaseServer(const ReleaseServer&) = delete;
    ReleaseServer& operator=(const ReleaseServer&) = delete;

    unsigned port() const;
    // The ETag value in the given form (empty for None) and the Last-Modified date of the entity
    // or, with `alternate`, of the changed entity.
    std::string etag(EtagMode mode = EtagMode::Strong, bool alternate = false) const;
    std::string lastModified(bool alternate = false) const;
    void setScript(const Script& script);           // for the requests that arrive after the call
    std::vector<RecordedRequest> requests() const;  // a copy of the log, in order of arrival
    void clearRequests();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::test

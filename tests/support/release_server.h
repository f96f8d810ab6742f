#pragma once

// The test release server: a real HTTPS server on a loopback port with a certificate from the
// test CA, serving one payload with single-range and If-Range handling by the HTTP rules, and
// scripted faults. Usable in-process from C++ and, through tools/release_server.cpp, from the
// command line. It records every request it sees, so tests assert on what the program sent.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quorvane::test {

// A CA made once per process (files in a temporary directory), and server certificates it signs.
class TestCa {
public:
    static const TestCa& instance();
    const std::string& caFile() const;  // PEM of the CA, to use as trust anchor
    // A certificate and key (PEM files) for `hostName`, signed by this CA.
    struct Leaf {
        std::string certFile;
        std::string keyFile;
    };
    Leaf leafFor(const std::string& hostName) const;
    // A certificate for `hostName` signed by a different, untrusted CA.
    Leaf untrustedLeafFor(const std::string& hostName) const;
};

enum class EtagMode { Strong, Weak, None };

// What the server does; every field can be changed while it runs (setScript).
struct Script {
    EtagMode etag = EtagMode::Strong;
    bool lastModified = true;
    unsigned failFirst = 0;          // answer the first N requests with failStatus
    unsigned failStatus = 503;
    bool ignoreRanges = false;       // answer 200 with the whole entity to ranged requests
    bool ignoreIfRange = false;      // serve ranges even when If-Range does not match
    bool answer416 = false;          // answer 416 to every ranged request
    std::string contentRangeOverride;   // sent instead of the correct Content-Range when set
    std::string contentLengthOverride;  // sent instead of the correct Content-Length when set
    bool omitContentLength = false;
    bool gzipEncoding = false;       // add "Content-Encoding: gzip" (body unchanged)
    std::int64_t cutBodyAfter = -1;  // close the connection after this many body bytes
    std::int64_t stallAfter = -1;    // stop sending (keep the connection open) after N body bytes
    std::uint64_t rateBytesPerSecond = 0;  // per-connection limit; 0 for none
    unsigned changeEntityAfter = 0;  // from request N+1 on, serve the alternate entity
    std::string redirectTo;          // answer 302 with this Location
    bool tls13Only = false;          // offer TLS 1.3 only (takes effect for new connections)
};

struct RecordedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, as received
    std::string rawHeaderBlock;  // the request's header lines exactly as received
    // The value of the first header of that name (case-insensitive), or empty.
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
};

class ReleaseServer {
public:
    struct Options {
        std::string hostName = "release.quorvane.test";  // certificate name
        std::string path;                                // served path, e.g. "/releases/..."
        std::vector<std::byte> payload;                  // the entity
        std::vector<std::byte> alternatePayload;         // the changed entity (same length)
        bool untrustedCertificate = false;
        std::string certificateHostName;  // when set, the certificate names this host instead
    };
    explicit ReleaseServer(Options options);  // listens on 127.0.0.1, an ephemeral port
    ~ReleaseServer();
    ReleaseServer(const ReleaseServer&) = delete;
    ReleaseServer& operator=(const ReleaseServer&) = delete;

    unsigned port() const;
    void setScript(const Script& script);
    std::vector<RecordedRequest> requests() const;
    void clearRequests();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::test

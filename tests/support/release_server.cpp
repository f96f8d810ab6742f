/*
 * Serves a payload or its alternate over HTTP/1.1 with TLS, misbehaving as the current Script
 * says, and records the requests it parses. An accept thread gives each connection its own thread,
 * which reads a head, logs it, copies the script, lets answer choose status, headers and bytes,
 * and lets sendResponse write them. stateMutex guards the script, its request counter and the log;
 * connectionsMutex guards the connection list and its descriptors. Destruction wakes the waiting
 * threads first and joins them afterwards.
 */
#include "support/release_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <list>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "platform/ascii_case.h"
#include "platform/posix/base/host_handles.h"
#include "support/http_request_parser.h"

namespace quorvane::test {

namespace {

using SslContext = UniqueHandle<layer::HostResourceTraits<SSL_CTX*, nullptr, SSL_CTX_free>>;
using SslConnection = UniqueHandle<layer::HostResourceTraits<SSL*, nullptr, SSL_free>>;

// The most one write of a body carries, with or without a scripted rate.
constexpr std::size_t kSliceBytes = 256 * 1024;
// Tested before each read, so the buffer can pass it by up to one 16 KiB chunk. A client whose
// head grows beyond it is cut off without an answer.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
// Fixed, so that Last-Modified is the same from run to run. The alternate entity is dated one day
// later.
constexpr std::time_t kLastModified = 1767225600;  // 2026-01-01 00:00:00 UTC

std::string httpDate(std::time_t time) {
    // Names come from these tables and not from strftime, whose day and month names follow the
    // locale. kLastModified gives "Thu, 01 Jan 2026 00:00:00 GMT".
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm parts{};
    ::gmtime_r(&time, &parts);
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday],
                  parts.tm_mday, kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour,
                  parts.tm_min, parts.tm_sec);
    return text;
}

// Scripts can set statuses of their own through failStatus and redirectStatus. One without an
// entry gets a neutral word, so the status line keeps its three parts.
const char* reasonPhrase(unsigned status) {
    switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 416:
            return "Range Not Satisfiable";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// The hexadecimal tag of an entity: a digest of its length, both ends of its bytes and which
// entity it is, so that the two entities differ even with the same bytes and no large payload
// is hashed whole.
std::string entityTag(std::span<const std::byte> bytes, unsigned entityIndex) {
    layer::EvpDigestContext digest(EVP_MD_CTX_new());
    const std::uint64_t header[2] = {bytes.size(), entityIndex};
    // An entity of up to 64 KiB is hashed whole, twice; between 64 and 128 KiB the two ends
    // overlap. The length in the header goes in first.
    const std::size_t edge = std::min<std::size_t>(bytes.size(), 65536);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned outLength = 0;
    if (!digest.valid() || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(digest.get(), header, sizeof header) != 1 ||
        EVP_DigestUpdate(digest.get(), bytes.data(), edge) != 1 ||
        EVP_DigestUpdate(digest.get(), bytes.data() + bytes.size() - edge, edge) != 1 ||
        EVP_DigestFinal_ex(digest.get(), out, &outLength) != 1) {
        throw std::runtime_error("release server: hashing the entity failed");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string tag;
    // Eight bytes of the digest make a tag of 16 digits; a byte 0xa3 adds "a" and then "3".
    for (unsigned i = 0; i < 8; ++i) {
        tag += kHex[out[i] >> 4];
        tag += kHex[out[i] & 15];
    }
    return tag;
}

struct Entity {
    // A view into Impl::options, not a copy, so the options must stay in place as long as the
    // entity is used.
    std::span<const std::byte> bytes;
    std::string tag;  // hexadecimal, without quotes
    std::string lastModified;

    std::string etag(EtagMode mode) const {
        switch (mode) {
            case EtagMode::Strong:
                return "\"" + tag + "\"";
            case EtagMode::Weak:
                return "W/\"" + tag + "\"";
            case EtagMode::None:
                break;
        }
        return {};
    }
};

// If-Range holds either an entity tag, compared strongly (a weak tag never matches), or a date
// that must equal Last-Modified exactly.
bool ifRangeMatches(const std::string& value, const Entity& entity, const Script& script) {
    if (value.starts_with("W/")) {
        return false;
    }
    if (value.starts_with("\"")) {
        // A strong tag counts only while the script sends strong tags. With Weak or None in force
        // even the right value fails, and the client gets the whole entity.
        return script.etag == EtagMode::Strong && value == entity.etag(EtagMode::Strong);
    }
    // Anything that is not a tag is compared as text with the date, without parsing, and only
    // while the script sends Last-Modified.
    return script.lastModified && value == entity.lastModified;
}

// One answer: the head and which bytes of which entity follow it.
struct Response {
    // The error answers in serveRequests fill this struct by position, so the order of the members
    // matters.
    unsigned status = 200;
    std::vector<std::string> headers;
    // Sent only when `body` is empty.
    std::string smallBody;            // for answers that carry no entity bytes
    std::span<const std::byte> body;  // entity bytes, sent straight from the payload
    bool closeAfter = false;
    bool headOnly = false;  // a HEAD answer: the head describes the body but does not carry it
};

}  // namespace

// The threads use this object until the destructor has joined them, so it must stay at one
// address.
struct ReleaseServer::Impl {
    struct Connection {
        std::thread thread;
        int fd = -1;  // guarded by connectionsMutex; -1 once the thread closed it
        // Set as the thread's very last step, after it has released connectionsMutex. That lets
        // reapFinished join it while holding the mutex.
        std::atomic<bool> done{false};
        unsigned number = 0;  // 1 for the first connection accepted, and so on
    };

    // Owns the payloads that the entities view.
    Options options;
    Entity entities[2];
    SslContext context;
    layer::ScopedFd listener;
    // An eventfd that becomes readable when the destructor writes to it. It is not read back, so
    // it stays readable and a wake-up cannot be lost.
    layer::ScopedFd wakeUp{::eventfd(0, EFD_CLOEXEC)};
    unsigned boundPort = 0;

    // Atomic because the loops read it without a lock. The mutex and condition variable below
    // serve the timed waits of sleepUntil.
    std::atomic<bool> stopping{false};
    std::mutex stopMutex;
    std::condition_variable stopped;

    // Guards the three members below. It is held only to copy or change them, not during network
    // traffic, so a test can call setScript or requests while a slow transfer runs.
    mutable std::mutex stateMutex;
    Script script;
    // Counts across all connections. Incremented before use, it numbers the first request after
    // setScript 1; failFirst, changeEntityAfter and cutOnlyRequest are measured against that
    // number.
    unsigned requestsSinceScript = 0;
    std::vector<RecordedRequest> log;

    std::mutex connectionsMutex;
    // A list, because each connection thread keeps a reference to its own element while others are
    // added and erased.
    std::list<Connection> connections;
    unsigned connectionsAccepted = 0;  // guarded by connectionsMutex
    std::thread acceptThread;

    explicit Impl(Options o) : options(std::move(o)) {
        entities[0] = {options.payload, entityTag(options.payload, 0), httpDate(kLastModified)};
        // Without an alternate payload the second entity has the same bytes but its own tag and
        // date, so a change of entity then shows in the validators alone.
        const std::span<const std::byte> alternate =
            options.alternatePayload.empty() ? std::span<const std::byte>(options.payload)
                                             : std::span<const std::byte>(options.alternatePayload);
        entities[1] = {alternate, entityTag(alternate, 1), httpDate(kLastModified + 86400)};
        setUpTls();
        listen();
        // Started last: everything the loop uses is ready by then, and an exception from the
        // set-up above leaves no running thread behind.
        acceptThread = std::thread([this] { acceptLoop(); });
    }

    ~Impl() {
        // Set before the wake-ups below, so that a thread they wake finds the flag and leaves
        // instead of waiting again.
        stopping = true;
        {
            // Notifying under the mutex closes the gap in which a sleeper has tested the flag but
            // is not yet waiting, and would miss the call.
            std::lock_guard lock(stopMutex);
            stopped.notify_all();
        }
        // An eventfd takes writes of exactly eight bytes.
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wakeUp.get(), &one, sizeof one);
        // Joined before the connections are visited, so that none can be added behind the loops
        // below.
        acceptThread.join();
        {
            // Wakes threads blocked in a read or in a write to a client that stopped reading.
            std::lock_guard lock(connectionsMutex);
            for (Connection& connection : connections) {
                // A descriptor of -1 is already closed, and its old number may belong to something
                // else by now.
                if (connection.fd >= 0) {
                    ::shutdown(connection.fd, SHUT_RDWR);
                }
            }
        }
        // Joined without connectionsMutex: a finishing thread takes that mutex to close its
        // descriptor and would deadlock against a joiner holding it. With the accept thread gone,
        // nothing else changes the list.
        for (Connection& connection : connections) {
            connection.thread.join();
        }
    }

    void setUpTls() {
        // A separate certificate name lets a test present a certificate that does not match the
        // host asked for.
        const std::string certificateName =
            options.certificateHostName.empty() ? options.hostName : options.certificateHostName;
        const TestCa::Leaf leaf = options.untrustedCertificate
                                      ? TestCa::instance().untrustedLeafFor(certificateName)
                                      : TestCa::instance().leafFor(certificateName);
        context.reset(SSL_CTX_new(TLS_server_method()));
        // The general minimum is TLS 1.2; serve raises it to 1.3 for single connections when the
        // script asks for it.
        if (!context.valid() || SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1 ||
            SSL_CTX_use_certificate_file(context.get(), leaf.certFile.c_str(), SSL_FILETYPE_PEM) !=
                1 ||
            SSL_CTX_use_PrivateKey_file(context.get(), leaf.keyFile.c_str(), SSL_FILETYPE_PEM) !=
                1) {
            throw std::runtime_error("release server: TLS set-up failed");
        }
    }

    void listen() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Owned before the checks, so the descriptor is closed when one of them throws.
        listener.reset(fd);
        const int on = 1;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(options.port));
        socklen_t length = sizeof address;
        // The steps run in this order and stop at the first that fails. wakeUp is checked here
        // too, as its initializer cannot report an error. getsockname comes last and finds the
        // real port when port 0 let the kernel choose.
        if (fd < 0 || wakeUp.get() < 0 ||
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            ::inet_pton(AF_INET, options.address.c_str(), &address.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, 128) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("release server: cannot listen on " + options.address + ":" +
                                     std::to_string(options.port));
        }
        boundPort = ntohs(address.sin_port);
    }

    void acceptLoop() {
        while (!stopping) {
            pollfd waits[2] = {{listener.get(), POLLIN, 0}, {wakeUp.get(), POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            // Looked at before the listener, so a stop wins over connections still in the queue.
            if ((waits[1].revents & POLLIN) != 0) {
                return;
            }
            const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                // A failed accept, for instance for a client that has already gone, costs only
                // that connection; the loop polls again.
                continue;
            }
            // Sends small writes at once. Otherwise the pieces of a dripped head could be held
            // back and arrive together.
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            // Held until the entry is complete, since the new thread needs the same mutex to close
            // its descriptor.
            std::lock_guard lock(connectionsMutex);
            // Finished threads are collected at each new connection, which keeps the list from
            // growing over a long test.
            reapFinished();
            Connection& connection = connections.emplace_back();
            connection.fd = fd;
            connection.number = ++connectionsAccepted;
            connection.thread = std::thread([this, &connection] { serve(connection); });
        }
    }

    // Called with connectionsMutex held.
    void reapFinished() {
        for (auto it = connections.begin(); it != connections.end();) {
            // Only threads that have set `done` are joined, so this does not wait for a transfer
            // in progress.
            if (it->done) {
                it->thread.join();
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Waits until `deadline` or the server stops; false when it stops.
    bool sleepUntil(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(stopMutex);
        // The predicate form returns the predicate's value: true when stopping, false when the
        // deadline passed first. A deadline already in the past returns at once, which is how a
        // late transfer catches up.
        return !stopped.wait_until(lock, deadline, [this] { return stopping.load(); });
    }

    // A stalled answer holds the connection until the client gives up or the destructor shuts
    // the socket down; either shows as a hang-up.
    static void waitForHangUp(int fd) {
        // Asks only for the peer's hang-up, so bytes that arrive meanwhile do not end the wait.
        // Errors and a full hang-up are reported without being asked for.
        pollfd wait{fd, POLLRDHUP, 0};
        while (::poll(&wait, 1, -1) < 0 && errno == EINTR) {
        }
    }

    void serve(Connection& connection) {
        // A client that went away must end this connection, not the process.
        sigset_t pipe;
        // The mask belongs to this thread alone. With the signal blocked, a write to a closed
        // connection fails with an error that writeAll reports.
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

        bool orderlyClose = true;
        bool tls13Only;
        bool plainHttp;
        {
            // These two settings are needed before any request exists, so they are fixed when the
            // connection starts. The others are copied anew for each request.
            std::lock_guard lock(stateMutex);
            tls13Only = script.tls13Only;
            plainHttp = script.plainHttp;
        }
        SslConnection ssl(plainHttp ? nullptr : SSL_new(context.get()));
        if (plainHttp) {
            answerWithoutTls(connection.fd);
        } else if (ssl.valid() && SSL_set_fd(ssl.get(), connection.fd) == 1) {
            if (tls13Only) {
                SSL_set_min_proto_version(ssl.get(), TLS1_3_VERSION);
            }
            // A failed handshake, such as a client that rejects the certificate, skips the
            // requests and goes straight to the clean-up.
            if (SSL_accept(ssl.get()) == 1) {
                orderlyClose = serveRequests(ssl.get(), connection.number);
                if (orderlyClose) {
                    // Sends close_notify. After a cut it is left out, so the client can tell a
                    // truncated stream from a finished one.
                    SSL_shutdown(ssl.get());
                }
            }
        }
        // Frees the TLS object while its descriptor is still open. SSL_set_fd leaves closing the
        // descriptor to this function.
        ssl.reset();
        ERR_clear_error();
        {
            // Closing and marking happen under one lock, so the destructor cannot call shutdown on
            // a number that has been closed and reused.
            std::lock_guard lock(connectionsMutex);
            ::close(connection.fd);
            connection.fd = -1;
        }
        connection.done = true;
    }

    // What an HTTP server without TLS makes of a TLS hello: not a request line, so 400 at once.
    static void answerWithoutTls(int fd) {
        char hello[16384];
        // The hello is read before answering: closing a socket with unread input makes TCP reset
        // the connection, and the client could lose the answer.
        if (::recv(fd, hello, sizeof hello, 0) <= 0) {
            return;
        }
        const std::string answer =
            "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        static_cast<void>(::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL));
    }

    // Serves requests until the connection is to be closed; false when it ends abruptly
    // (without a TLS close_notify), as a cut connection does.
    bool serveRequests(SSL* ssl, unsigned connectionNumber) {
        // Outlives the single request: a read can bring bytes beyond the current head, and those
        // begin the body or the next request.
        std::string input;
        char chunk[16384];
        while (!stopping) {
            std::size_t headEnd;
            while ((headEnd = input.find("\r\n\r\n")) == std::string::npos) {
                std::size_t got = 0;
                if (input.size() > kMaxHeadBytes ||
                    SSL_read_ex(ssl, chunk, sizeof chunk, &got) != 1) {
                    return false;
                }
                input.append(chunk, got);
            }
            const std::optional<RecordedRequest> request =
                parseRequestHead(std::string_view(input).substr(0, headEnd + 4));
            // Removes the head with its blank line, so that what remains starts at the body or the
            // next head.
            input.erase(0, headEnd + 4);
            if (!request) {
                Response bad{400, {}, "bad request\n", {}, true};
                // Answered with a default Script, so scripted faults do not apply. A malformed
                // request is neither logged nor counted.
                sendResponse(ssl, bad, Script{}, "malformed request");
                return true;
            }
            // GET and HEAD carry no body; one that comes anyway is read and dropped.
            const std::string declared = request->header("Content-Length");
            // Eighteen digits always fit in 64 bits, so the conversion below cannot overflow. A
            // missing header gives an empty string, which passes and counts as no body.
            if (declared.size() > 18 || !std::all_of(declared.begin(), declared.end(),
                                                     [](char c) { return c >= '0' && c <= '9'; })) {
                Response bad{400, {}, "bad content length\n", {}, true};
                sendResponse(ssl, bad, Script{}, "malformed request");
                return true;
            }
            std::size_t bodyLeft = declared.empty() ? 0 : std::stoull(declared);
            while (bodyLeft > 0) {
                if (input.empty()) {
                    std::size_t got = 0;
                    if (SSL_read_ex(ssl, chunk, sizeof chunk, &got) != 1) {
                        return false;
                    }
                    input.append(chunk, got);
                }
                // Part of the body may have come with the head. With 10 bytes declared and 4
                // buffered, those 4 are dropped and 6 are read; bytes beyond the body stay for the
                // next request.
                const std::size_t dropped = std::min(bodyLeft, input.size());
                input.erase(0, dropped);
                bodyLeft -= dropped;
            }

            Script current;
            unsigned index;
            {
                // Logged before the answer goes out, so a client that has its answer finds its
                // request in the log. The copied script keeps this answer consistent if setScript
                // is called during the transfer.
                std::lock_guard lock(stateMutex);
                log.push_back(*request);
                log.back().receivedAt = std::chrono::steady_clock::now();
                log.back().connection = connectionNumber;
                current = script;
                index = ++requestsSinceScript;
            }
            // With cutOnlyRequest 2, only the second request keeps cutBodyAfter; the others get
            // -1, no cut. With 0 the cut applies to each request.
            if (current.cutOnlyRequest != 0 && index != current.cutOnlyRequest) {
                current.cutBodyAfter = -1;
            }
            Response response = answer(*request, current, index);
            // answer treats HEAD like GET, so the head announces the length of the body that is
            // then withheld.
            response.headOnly = request->method == "HEAD";
            if (equalIgnoringAsciiCase(request->header("Connection"), "close")) {
                response.closeAfter = true;
            }
            // Both ways of falling short drop the connection without a close_notify.
            switch (sendResponse(ssl, response, current, summary(*request))) {
                case Sent::Complete:
                    break;
                case Sent::Cut:
                    return false;
                case Sent::Failed:
                    return false;
            }
            if (response.closeAfter) {
                return true;
            }
        }
        return true;
    }

    // Makes the request half of a log line, such as "GET /file [Range: bytes=0-99]".
    static std::string summary(const RecordedRequest& request) {
        std::string line = request.method + " " + request.target;
        for (const char* name : {"Range", "If-Range"}) {
            if (request.hasHeader(name)) {
                line += std::string(" [") + name + ": " + request.header(name) + "]";
            }
        }
        return line;
    }

    Response answer(const RecordedRequest& request, const Script& current, unsigned index) const {
        Response response;
        // Method and path are checked before the script, so wrong requests get 405 or 404 whatever
        // is scripted. They still use up a request number.
        if (request.method != "GET" && request.method != "HEAD") {
            response.status = 405;
            response.headers.push_back("Allow: GET, HEAD");
            response.smallBody = "method not allowed\n";
            return response;
        }
        if (request.target != options.path) {
            response.status = 404;
            response.smallBody = "not found\n";
            return response;
        }
        // With failFirst 2, requests 1 and 2 fail and request 3 goes on. Numbering starts at 1, so
        // 0 fails none.
        if (index <= current.failFirst) {
            response.status = current.failStatus;
            response.smallBody = "scripted failure\n";
            return response;
        }
        // Comes after the failures, so a script can fail some requests first and redirect the
        // later ones.
        if (!current.redirectTo.empty()) {
            response.status = current.redirectStatus;
            response.headers.push_back("Location: " + current.redirectTo);
            return response;
        }

        // With changeEntityAfter 3, requests 1 to 3 see the first entity and request 4 onwards the
        // alternate; 0 turns the switch off.
        const bool changed = current.alternateEntity ||
                             (current.changeEntityAfter > 0 && index > current.changeEntityAfter);
        const Entity& entity = entities[changed ? 1 : 0];
        const std::uint64_t size = entity.bytes.size();
        RangeRequest range;
        if (request.hasHeader("Range")) {
            range = parseRange(request.header("Range"), size);
        }
        // The order decides which setting wins: ignoring ranges beats a scripted 416, and that
        // beats If-Range. An If-Range that does not match turns even an unsatisfiable range into
        // the whole entity with status 200.
        if (current.ignoreRanges) {
            range = {};
        } else if (current.answer416 && request.hasHeader("Range")) {
            range.kind = RangeRequest::Kind::Unsatisfiable;
        } else if (range.kind != RangeRequest::Kind::Whole && request.hasHeader("If-Range") &&
                   !current.ignoreIfRange &&
                   !ifRangeMatches(request.header("If-Range"), entity, current)) {
            range = {};
        }

        // An override is sent as it stands, even when the mode is None. It changes only the
        // header: ifRangeMatches still compares with the entity's own tag.
        if (!current.etagOverride.empty()) {
            response.headers.push_back("ETag: " + current.etagOverride);
        } else if (current.etag != EtagMode::None) {
            response.headers.push_back("ETag: " + entity.etag(current.etag));
        }
        if (current.lastModified) {
            response.headers.push_back("Last-Modified: " + entity.lastModified);
        }
        response.headers.push_back("Accept-Ranges: bytes");
        std::string contentRange;
        switch (range.kind) {
            case RangeRequest::Kind::Unsatisfiable:
                response.status = 416;
                contentRange = "bytes */" + std::to_string(size);
                break;
            case RangeRequest::Kind::Satisfiable:
                response.status = 206;
                contentRange = "bytes " + std::to_string(range.first) + "-" +
                               std::to_string(range.last) + "/" + std::to_string(size);
                response.body = entity.bytes.subspan(range.first, range.last - range.first + 1);
                break;
            case RangeRequest::Kind::Whole:
                response.status = 200;
                response.body = entity.bytes;
                break;
        }
        if (!contentRange.empty()) {
            // The override replaces only the text of the header. Status and bytes still follow the
            // real range, so the client sees a head that contradicts the body.
            const std::string line = "Content-Range: " + (current.contentRangeOverride.empty()
                                                              ? contentRange
                                                              : current.contentRangeOverride);
            response.headers.push_back(line);
            if (current.repeatLengthAndRange) {
                response.headers.push_back(line);
            }
            if (!current.secondContentRange.empty()) {
                response.headers.push_back("Content-Range: " + current.secondContentRange);
            }
        }
        // Leaves before the body headers and the length settings, so a 416 keeps a correct length
        // of 0 and the connection stays usable.
        if (response.status == 416) {
            return response;
        }
        response.headers.push_back("Content-Type: application/octet-stream");
        // Only the label changes; the bytes are sent uncompressed.
        if (current.gzipEncoding) {
            response.headers.push_back("Content-Encoding: gzip");
        }
        // Without a correct length the body can only end with the connection.
        if (current.omitContentLength) {
            response.closeAfter = true;
        } else if (!current.contentLengthOverride.empty()) {
            response.headers.push_back("Content-Length: " + current.contentLengthOverride);
            response.closeAfter = true;
        }
        return response;
    }

    // Cut means the script or a stopping server ended the answer early, Failed that a write did
    // not succeed or the server stopped during a slow head.
    enum class Sent { Complete, Cut, Failed };

    Sent sendResponse(SSL* ssl, const Response& response, const Script& current,
                      const std::string& requestSummary) {
        // The length of the full answer. For HEAD it is announced although no body follows.
        const std::size_t bodySize =
            response.body.empty() ? response.smallBody.size() : response.body.size();
        std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                           reasonPhrase(response.status) + "\r\n";
        if (current.slowHeaders != HeadDrip::None) {
            if (!dripHead(ssl, head, current)) {
                return Sent::Failed;
            }
            // In the other mode only interim blocks have gone out, so the status line must stay in
            // `head`.
            if (current.slowHeaders == HeadDrip::HeaderLines) {
                head.clear();  // the status line went first
            }
        }
        head += "Date: " + httpDate(std::time(nullptr)) + "\r\n";
        head += "Server: quorvane-test-release-server\r\n";
        for (const std::string& header : response.headers) {
            head += header + "\r\n";
        }
        for (const std::string& header : current.extraHeaders) {
            head += header + "\r\n";
        }
        // Length faults apply to entity answers only; error answers and redirects keep a correct
        // length and can leave the connection open.
        const bool entityAnswer = response.status == 200 || response.status == 206;
        // Matches the cases in which answer has already set closeAfter and, for an override, added
        // its own Content-Length.
        const bool lengthScripted =
            entityAnswer && (current.omitContentLength || !current.contentLengthOverride.empty());
        if (!lengthScripted) {
            head += "Content-Length: " + std::to_string(bodySize) + "\r\n";
            // A second length that may contradict the first, whereas repeatLengthAndRange below
            // sends the same value twice.
            if (entityAnswer && !current.secondContentLength.empty()) {
                head += "Content-Length: " + current.secondContentLength + "\r\n";
            }
            if (entityAnswer && current.repeatLengthAndRange) {
                head += "Content-Length: " + std::to_string(bodySize) + "\r\n";
            }
        }
        head += response.closeAfter ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
        head += "\r\n";

        std::size_t bodySent = 0;
        // Stays Failed, with no body bytes counted, when the head itself cannot be written.
        Sent outcome = Sent::Failed;
        if (response.body.empty() || response.headOnly) {
            head += response.headOnly ? std::string() : response.smallBody;
            // A small body travels in the same write as its head.
            if (writeAll(ssl, head.data(), head.size())) {
                outcome = Sent::Complete;
                bodySent = response.headOnly ? 0 : response.smallBody.size();
            }
        } else if (writeAll(ssl, head.data(), head.size())) {
            outcome = sendBody(ssl, response.body, current, bodySent);
        }
        // What went out, not what the head announced: a cut, a stall or a client that went
        // away sends less.
        if (options.requestLog) {
            std::string line = requestSummary + " -> " + std::to_string(response.status) + ", " +
                               std::to_string(bodySent) + " body bytes sent";
            // A body of 1000 bytes cut at 400 is logged as "400 body bytes sent of 1000".
            if (bodySent != bodySize) {
                line += " of " + std::to_string(bodySize);
            }
            // Runs on the connection's thread, so the callback must cope with calls from several
            // connections at once.
            options.requestLog(line);
        }
        return outcome;
    }

    // Sends the head's slow beginning: the status line and then filler lines, or interim blocks
    // while the status line waits. False when the client went away or the server stops.
    bool dripHead(SSL* ssl, const std::string& statusLine, const Script& current) {
        const bool lines = current.slowHeaders == HeadDrip::HeaderLines;
        if (lines && !writeAll(ssl, statusLine.data(), statusLine.size())) {
            return false;
        }
        auto due = std::chrono::steady_clock::now();
        for (unsigned i = 0; i < current.dripCount; ++i) {
            // Each due time builds on the previous one, not on the current time, so slow writes do
            // not add up. Three pieces at 200 ms are due 200, 400 and 600 ms after the start.
            due += std::chrono::milliseconds(current.dripIntervalMs);
            if (!sleepUntil(due)) {
                return false;
            }
            // A filler line keeps the head open. An interim block is complete in itself, and the
            // client has to go on waiting for the final status.
            const std::string piece = lines ? "X-Drip: " + std::to_string(i) + "\r\n"
                                            : std::string("HTTP/1.1 100 Continue\r\n\r\n");
            if (!writeAll(ssl, piece.data(), piece.size())) {
                return false;
            }
        }
        return true;
    }

    // Sends the body as the script says; `sent` ends as the bytes written to the connection.
    Sent sendBody(SSL* ssl, std::span<const std::byte> body, const Script& current,
                  std::size_t& sent) {
        const std::size_t size = body.size();
        // Negative means no limit, and a limit beyond the end is the end. For 1000 bytes, -1 gives
        // 1000, 400 gives 400 and 5000 gives 1000.
        const auto limitOf = [size](std::int64_t scripted) {
            return scripted < 0 ? size : std::min(size, static_cast<std::size_t>(scripted));
        };
        const std::size_t cutAt = limitOf(current.cutBodyAfter);
        const std::size_t stallAt = limitOf(current.stallAfter);
        const std::size_t end = std::min(cutAt, stallAt);
        // A paced slice is a twentieth of a second's worth: 1 MiB/s gives 52428 bytes about every
        // 50 ms. The lower bound of 1 keeps rates below 20 bytes per second moving.
        const std::size_t slice = current.rateBytesPerSecond == 0
                                      ? kSliceBytes
                                      : static_cast<std::size_t>(std::clamp<std::uint64_t>(
                                            current.rateBytesPerSecond / 20, 1, kSliceBytes));
        const auto start = std::chrono::steady_clock::now();
        for (sent = 0; sent < end;) {
            if (current.rateBytesPerSecond != 0) {
                // The due time follows from all bytes sent since the start, so a delayed slice is
                // made up for by the next ones. At 1000000 bytes per second, the slice after
                // 500000 bytes is due at 0.5 s; the first goes at once.
                const auto due = start + std::chrono::microseconds(static_cast<std::int64_t>(
                                             sent * 1000000.0 / current.rateBytesPerSecond));
                if (!sleepUntil(due)) {
                    return Sent::Cut;
                }
            }
            // The last slice is shortened, so a cut or stall falls on the exact byte scripted.
            const std::size_t n = std::min(slice, end - sent);
            if (!writeAll(ssl, body.data() + sent, n)) {
                return Sent::Failed;
            }
            sent += n;
        }
        // Whichever limit comes first takes effect, and a tie goes to the stall. With a stall at
        // 400 and a cut at 600, 400 bytes go out and the connection then hangs.
        if (stallAt < size && stallAt <= cutAt) {
            waitForHangUp(SSL_get_fd(ssl));
            return Sent::Cut;
        }
        return cutAt < size ? Sent::Cut : Sent::Complete;
    }

    // SSL_write_ex on a blocking socket without partial writes returns only once all is sent.
    bool writeAll(SSL* ssl, const void* data, std::size_t size) {
        std::size_t written = 0;
        // An empty piece succeeds without a call to OpenSSL.
        return size == 0 || (SSL_write_ex(ssl, data, size, &written) == 1 && written == size);
    }
};

ReleaseServer::ReleaseServer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// Defaulted here, where Impl is a complete type, as the unique_ptr needs for deleting it.
ReleaseServer::~ReleaseServer() = default;

unsigned ReleaseServer::port() const {
    // Fixed once the constructor returns, as are the entities read below, so none of the three
    // needs a lock.
    return impl_->boundPort;
}

std::string ReleaseServer::etag(EtagMode mode, bool alternate) const {
    // Gives the tag for the mode asked for, whatever mode or override the script has in force.
    return impl_->entities[alternate ? 1 : 0].etag(mode);
}

std::string ReleaseServer::lastModified(bool alternate) const {
    return impl_->entities[alternate ? 1 : 0].lastModified;
}

void ReleaseServer::setScript(const Script& script) {
    // Script and counter change together, so no request is numbered against the wrong script. The
    // log stays, and open connections use the new script from their next request.
    std::lock_guard lock(impl_->stateMutex);
    impl_->script = script;
    impl_->requestsSinceScript = 0;
}

std::vector<RecordedRequest> ReleaseServer::requests() const {
    std::lock_guard lock(impl_->stateMutex);
    return impl_->log;
}

void ReleaseServer::clearRequests() {
    // Empties only the log; the request counter goes on, so scripted request numbers do not shift.
    std::lock_guard lock(impl_->stateMutex);
    impl_->log.clear();
}

}  // namespace quorvane::test

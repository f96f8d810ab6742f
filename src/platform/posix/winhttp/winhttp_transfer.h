#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/posix/base/host_handles.h"
#include "platform/posix/base/win32_base.h"
#include "platform/posix/winhttp/response_headers.h"

namespace quorvane::layer {

// Time limits of one request in milliseconds, WinHTTP's defaults; 0 or -1 means no limit of our
// own (for the connection, curl's default limit then applies). `receive` bounds each wait for
// bytes, of the head or of the body, without progress; `response` bounds the whole wait for a
// response's head, interim blocks included. WinHttpSetTimeouts sets the first four and leaves
// `response` as it was: only WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT sets it, and `responseSet`
// says whether it did, on this handle or on the session before the request was opened.
struct Timeouts {
    int resolve = 0;
    int connect = 60000;
    int send = 30000;
    int receive = 30000;
    int response = 90000;
    bool responseSet = false;
};

// Everything one exchange needs, in the narrow form curl takes.
struct TransferSettings {
    std::string url;
    std::string userAgent;                 // no User-Agent header when empty
    std::vector<std::string> headerLines;  // in curl's form (a value-less header as "Name;")
    bool hostProxySettings = true;         // the host's conventional proxy settings, else `proxy`
    std::string proxy;                     // empty for a direct connection
    std::string proxyBypass;               // hosts `proxy` does not serve (see proxyFor)
    long tlsVersions = CURL_SSLVERSION_DEFAULT;  // a CURLOPT_SSLVERSION value
    bool ownConnection = false;                  // never share or keep the connection
    Timeouts timeouts;
    // Hands a WINHTTP_CALLBACK_STATUS_* notification to the request's status callback, when it
    // asked for that one; null for none.
    std::function<void(DWORD status, LPVOID information, DWORD length)> notify;
};

// A host name or address as a URL and curl's connect-to entries write it: an IPv6 literal (the
// only form with a colon) in brackets, everything else as it is.
std::string bracketed(const std::string& host);

// One HTTP exchange over a curl easy handle that its own multi handle drives, pulled forward by
// the caller: each call runs the transfer only as far as it needs. Every failure sets the
// thread's last error and sticks: later calls fail with the same code. Used by one thread.
class Transfer {
  public:
    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Starts the exchange and runs it until the connection stands and has taken the request.
    // Notifies WINHTTP_CALLBACK_STATUS_RESOLVING_NAME with the first hop's name (the proxy's
    // when one is used) first, and WINHTTP_CALLBACK_STATUS_SECURE_FAILURE with its reasons when
    // a secure connection fails, here or in any later call.
    BOOL send(const TransferSettings& settings);

    // Runs the transfer until the final header block is in; fails with ERROR_WINHTTP_TIMEOUT
    // when no byte came for `receiveTimeout` ms, or when that block is not complete
    // `responseTimeout` ms after the call began (0 or -1: no such limit). The second bound is on
    // the whole head, interim blocks included: header bytes that trickle in do not extend it.
    // A head past kMaxResponseHeadSize fails with ERROR_WINHTTP_HEADER_SIZE_OVERFLOW.
    BOOL receiveHeaders(int receiveTimeout, int responseTimeout);

    // Ends the exchange with `code`, which this and every later call then reports.
    BOOL abandon(DWORD code);

    // True once receiveHeaders has succeeded; headers() is meaningful from then on.
    bool responseReceived() const { return responseReceived_; }
    const ResponseHeaders& headers() const { return headers_; }

    // Fills `buffer` with up to `size` body bytes: waits until some arrive (at most
    // `receiveTimeout` ms without progress, as above), then takes what is there without waiting
    // further. 0 bytes means the body has ended. A head with differing Content-Length lines
    // (ResponseHeaders::hasOneLength) fails with ERROR_WINHTTP_INVALID_SERVER_RESPONSE.
    BOOL read(void* buffer, DWORD size, DWORD* count, int receiveTimeout);

  private:
    enum class State { Idle, Sent, Received, Failed };

    // curl's callbacks are C: no exception may leave them. A failure found in one is kept in
    // callbackFailure_ and ends the transfer.
    static std::size_t onHeader(char* data, std::size_t size, std::size_t count,
                                void* self) noexcept;
    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self) noexcept;
    static int onConnected(void* self, char*, char*, int, int) noexcept;

    BOOL configure(const TransferSettings& settings, const std::string& proxy);
    bool appendTo(CurlList& list, const std::string& line);
    // Runs the transfer until done() holds or it ends; fails with ERROR_WINHTTP_TIMEOUT once
    // idleMs > 0 milliseconds have passed since the last byte arrived, or wholeMs > 0 since the
    // call began.
    template <typename Done>
    BOOL drive(Done done, int idleMs, int wholeMs);
    // Runs the transfer while it delivers body bytes at once, without waiting.
    void takeWhatIsReady();
    void takeFromSpill();
    void collectResult();
    // The WinHTTP code for how the transfer ended, once it has ended with an error.
    DWORD endedWith() const;
    BOOL failWith(DWORD code);
    // Fails with how the transfer ended, after notifying why a secure connection failed.
    BOOL failAsEnded();

    // Declared before the handles that use them, so that they outlive them.
    CurlList headerList_;
    CurlList connectTo_;
    CurlMulti multi_;
    CurlEasy easy_;  // cleaned up first, which also detaches it

    std::function<void(DWORD, LPVOID, DWORD)> notify_;
    std::string host_;  // the server's name, which its certificate must carry
    State state_ = State::Idle;
    DWORD failure_ = ERROR_SUCCESS;
    ResponseHeaders headers_;
    bool responseReceived_ = false;
    bool oneLength_ = false;  // the received head frames its body one way
    bool connected_ = false;
    bool finished_ = false;
    CURLcode result_ = CURLE_OK;
    DWORD callbackFailure_ = ERROR_SUCCESS;
    std::uint64_t received_ = 0;  // header and body bytes so far; progress for the idle limits

    // The caller's buffer during read; body bytes go straight there.
    char* out_ = nullptr;
    std::size_t outSpace_ = 0;
    std::size_t outFilled_ = 0;
    // What did not fit into the caller's buffer; its capacity is reserved once, and the
    // transfer pauses rather than grow it.
    std::vector<char> spill_;
    std::size_t spillTaken_ = 0;
    bool paused_ = false;
};

}  // namespace quorvane::layer

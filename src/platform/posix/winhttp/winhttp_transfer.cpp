#include "platform/posix/winhttp/winhttp_transfer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "platform/posix/base/last_error.h"
#include "platform/posix/base/text.h"
#include "platform/posix/machine.h"
#include "platform/posix/winhttp/proxy_choice.h"
#include "platform/posix/winhttp/win32_winhttp.h"
#include "platform/posix/winhttp/winhttp_errors.h"

namespace quorvane::layer {

namespace {

// One fill of curl's buffer fits the 64 KiB body reads of the engines, so a fast transfer is not
// bound by the number of callbacks. curl fills its buffer to the brim and the spill buffer is
// as large, so every connection keeps about twice this resident: 256 KiB cost the four segment
// workers 0.8 MiB more than 64 KiB, for no measurable speed.
constexpr long kReceiveBufferSize = 64 * 1024;
// How long one wait lasts at most when no limit of ours is nearer, so that curl's own timers
// are served.
constexpr int kLongestWait = 1000;

bool curlReady() {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

bool limited(int timeout) {
    return timeout > 0;
}

}  // namespace

std::string bracketed(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

BOOL Transfer::failWith(DWORD code) {
    state_ = State::Failed;
    failure_ = code;
    return fail(code);
}

bool Transfer::appendTo(CurlList& list, const std::string& line) {
    curl_slist* longer = curl_slist_append(list.get(), line.c_str());
    if (longer == nullptr) {
        return false;
    }
    static_cast<void>(list.release());
    list.reset(longer);
    return true;
}

BOOL Transfer::configure(const TransferSettings& settings, const std::string& proxy) {
    // curl sends "Accept: */*" unless a value-less Accept line removes it.
    if (!appendTo(headerList_, "Accept:")) {
        return failWith(ERROR_NOT_ENOUGH_MEMORY);
    }
    for (const std::string& line : settings.headerLines) {
        if (!appendTo(headerList_, line)) {
            return failWith(ERROR_NOT_ENOUGH_MEMORY);
        }
    }
    for (const ConnectOverride& entry : machine().connectOverrides) {
        if (!appendTo(connectTo_, entry.host + ":" + std::to_string(entry.port) + ":" +
                                      bracketed(entry.address) + ":" +
                                      std::to_string(entry.toPort))) {
            return failWith(ERROR_NOT_ENOUGH_MEMORY);
        }
    }

    CURL* easy = easy_.get();
    CURLcode code = CURLE_OK;
    const auto set = [&](CURLoption option, auto value) {
        if (code == CURLE_OK) {
            code = curl_easy_setopt(easy, option, value);
        }
    };
    set(CURLOPT_URL, settings.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1});
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_PATH_AS_IS, 1L);
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    set(CURLOPT_HTTPHEADER, headerList_.get());
    if (!settings.userAgent.empty()) {
        set(CURLOPT_USERAGENT, settings.userAgent.c_str());
    }
    // curl copies the text; "" connects directly whatever the host's variables say.
    set(CURLOPT_PROXY, proxy.c_str());
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // Kept so that a refused certificate can be told apart: another name, or another fault.
    set(CURLOPT_CERTINFO, 1L);
    set(CURLOPT_SSLVERSION, settings.tlsVersions);
    if (!machine().trustAnchors.empty()) {
        set(CURLOPT_CAINFO, machine().trustAnchors.c_str());
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    if (connectTo_.valid()) {
        set(CURLOPT_CONNECT_TO, connectTo_.get());
    }
    if (settings.ownConnection) {
        set(CURLOPT_FRESH_CONNECT, 1L);
        set(CURLOPT_FORBID_REUSE, 1L);
    }

    // curl's connect timeout spans name resolution and connection set-up, so it gets both
    // budgets; the send and receive limits are watched by drive.
    const Timeouts& limits = settings.timeouts;
    if (limited(limits.connect)) {
        set(CURLOPT_CONNECTTIMEOUT_MS,
            long{limits.connect} + (limited(limits.resolve) ? long{limits.resolve} : 0L));
    }

    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_BUFFERSIZE, kReceiveBufferSize);
    set(CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    set(CURLOPT_HEADERDATA, static_cast<void*>(this));
    set(CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    set(CURLOPT_WRITEDATA, static_cast<void*>(this));
    set(CURLOPT_PREREQFUNCTION, &Transfer::onConnected);
    set(CURLOPT_PREREQDATA, static_cast<void*>(this));
    if (code != CURLE_OK) {
        return failWith(winHttpErrorFromCurl(code));
    }
    return TRUE;
}

BOOL Transfer::send(const TransferSettings& settings) {
    if (state_ == State::Failed) {
        return fail(failure_);
    }
    if (state_ != State::Idle) {
        return fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    }
    if (!curlReady()) {
        return failWith(ERROR_WINHTTP_INTERNAL_ERROR);
    }
    multi_.reset(curl_multi_init());
    easy_.reset(curl_easy_init());
    if (!multi_.valid() || !easy_.valid()) {
        return failWith(ERROR_NOT_ENOUGH_MEMORY);
    }
    spill_.reserve(kReceiveBufferSize);
    notify_ = settings.notify;
    host_ = hostOf(settings.url);
    const std::string proxy =
        proxyFor(settings.url, settings.hostProxySettings, settings.proxy, settings.proxyBypass);
    if (!configure(settings, proxy)) {
        return FALSE;
    }
    if (notify_) {
        std::wstring firstHop = fromUtf8(hostOf(proxy.empty() ? settings.url : proxy));
        notify_(WINHTTP_CALLBACK_STATUS_RESOLVING_NAME, firstHop.data(),
                static_cast<DWORD>(firstHop.size() + 1));
    }
    if (curl_multi_add_handle(multi_.get(), easy_.get()) != CURLM_OK) {
        return failWith(ERROR_WINHTTP_INTERNAL_ERROR);
    }
    // Until the connection stands, curl's connect timeout is the limit.
    if (!drive([this] { return connected_; }, 0, 0)) {
        return FALSE;
    }
    const auto requestWritten = [this] {
        long size = 0;
        return curl_easy_getinfo(easy_.get(), CURLINFO_REQUEST_SIZE, &size) == CURLE_OK && size > 0;
    };
    if (!drive(requestWritten, settings.timeouts.send, 0)) {
        return FALSE;
    }
    state_ = State::Sent;
    return TRUE;
}

BOOL Transfer::receiveHeaders(int receiveTimeout, int responseTimeout) {
    if (state_ == State::Failed) {
        return fail(failure_);
    }
    if (state_ != State::Sent) {
        return fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    }
    // A server that sends its head a line at a time, or interim blocks one after another, must
    // not hold the request open for longer than the response time-out.
    if (!drive([this] { return headers_.complete(); }, receiveTimeout, responseTimeout)) {
        return FALSE;
    }
    if (!headers_.complete()) {
        return failWith(ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
    }
    state_ = State::Received;
    responseReceived_ = true;
    // Judged once, not at every read of the body.
    oneLength_ = headers_.hasOneLength();
    return TRUE;
}

BOOL Transfer::read(void* buffer, DWORD size, DWORD* count, int receiveTimeout) {
    if (state_ == State::Failed) {
        return fail(failure_);
    }
    if (state_ != State::Received) {
        return fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    }
    // The head stays readable, so that the caller can see why; the body has no one end.
    if (!oneLength_) {
        return failWith(ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
    }
    out_ = static_cast<char*>(buffer);
    outSpace_ = size;
    outFilled_ = 0;
    takeFromSpill();
    if (paused_ && spill_.empty()) {
        // Resuming hands curl's held-back data to onBody at once.
        paused_ = false;
        if (curl_easy_pause(easy_.get(), CURLPAUSE_CONT) != CURLE_OK) {
            out_ = nullptr;
            return failWith(ERROR_WINHTTP_INTERNAL_ERROR);
        }
    }
    if (outFilled_ == 0 && outSpace_ > 0 &&
        !drive([this] { return outFilled_ > 0; }, receiveTimeout, 0)) {
        out_ = nullptr;
        return FALSE;
    }
    takeWhatIsReady();
    *count = static_cast<DWORD>(outFilled_);
    out_ = nullptr;
    outSpace_ = 0;
    return TRUE;
}

BOOL Transfer::abandon(DWORD code) {
    responseReceived_ = false;
    return failWith(code);
}

template <typename Done>
BOOL Transfer::drive(Done done, int idleMs, int wholeMs) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    auto lastProgress = start;
    std::uint64_t seen = received_;
    const auto since = [](Clock::time_point then, Clock::time_point now) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(now - then).count();
    };
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi_.get(), &running) != CURLM_OK) {
            return failWith(ERROR_WINHTTP_INTERNAL_ERROR);
        }
        collectResult();
        if (done()) {
            return TRUE;
        }
        if (finished_) {
            return result_ == CURLE_OK ? TRUE : failAsEnded();
        }
        const auto now = Clock::now();
        if (received_ != seen) {
            seen = received_;
            lastProgress = now;
        }
        int wait = kLongestWait;
        for (const auto& [limitMs, from] :
             {std::pair{idleMs, lastProgress}, std::pair{wholeMs, start}}) {
            if (!limited(limitMs)) {
                continue;
            }
            const auto passed = since(from, now);
            if (passed >= limitMs) {
                return failWith(ERROR_WINHTTP_TIMEOUT);
            }
            wait = std::min<int>(wait, static_cast<int>(limitMs - passed));
        }
        if (curl_multi_poll(multi_.get(), nullptr, 0, wait, nullptr) != CURLM_OK) {
            return failWith(ERROR_WINHTTP_INTERNAL_ERROR);
        }
    }
}

void Transfer::takeWhatIsReady() {
    while (outFilled_ < outSpace_ && !finished_ && !paused_) {
        const std::size_t before = outFilled_;
        int running = 0;
        if (curl_multi_perform(multi_.get(), &running) != CURLM_OK) {
            return;
        }
        collectResult();
        if (outFilled_ == before) {
            return;
        }
    }
}

void Transfer::takeFromSpill() {
    const std::size_t length = std::min(spill_.size() - spillTaken_, outSpace_ - outFilled_);
    if (length == 0) {
        return;
    }
    std::memcpy(out_ + outFilled_, spill_.data() + spillTaken_, length);
    outFilled_ += length;
    spillTaken_ += length;
    if (spillTaken_ == spill_.size()) {
        spill_.clear();
        spillTaken_ = 0;
    }
}

DWORD Transfer::endedWith() const {
    if (callbackFailure_ != ERROR_SUCCESS) {
        return callbackFailure_;
    }
    // A single header line longer than curl keeps (CURL_MAX_HTTP_HEADER, beyond our own bound)
    // fails inside curl before it reaches onHeader, as running out of memory.
    if (!headers_.complete() && result_ == CURLE_OUT_OF_MEMORY) {
        return ERROR_WINHTTP_HEADER_SIZE_OVERFLOW;
    }
    return winHttpErrorFromCurl(result_);
}

BOOL Transfer::failAsEnded() {
    long verifyResult = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_SSL_VERIFYRESULT, &verifyResult);
    DWORD flags = secureFailureFlags(
        result_, verifyResult,
        result_ != CURLE_PEER_FAILED_VERIFICATION || certificateNames(easy_.get(), host_));
    if (flags != 0 && notify_) {
        notify_(WINHTTP_CALLBACK_STATUS_SECURE_FAILURE, &flags, sizeof flags);
    }
    return failWith(endedWith());
}

void Transfer::collectResult() {
    int queued = 0;
    while (const CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
        if (message->msg == CURLMSG_DONE) {
            finished_ = true;
            result_ = message->data.result;
        }
    }
}

std::size_t Transfer::onHeader(char* data, std::size_t size, std::size_t count,
                               void* self) noexcept {
    auto& transfer = *static_cast<Transfer*>(self);
    const std::size_t length = size * count;
    // Any count other than `length` makes curl end the transfer.
    try {
        if (!transfer.headers_.addLine({data, length})) {
            transfer.callbackFailure_ = ERROR_WINHTTP_HEADER_SIZE_OVERFLOW;
            return 0;
        }
    } catch (...) {
        transfer.callbackFailure_ = ERROR_NOT_ENOUGH_MEMORY;
        return 0;
    }
    transfer.received_ += length;
    return length;
}

// Allocates nothing: the spill buffer only ever takes what fits its reserved capacity.
std::size_t Transfer::onBody(char* data, std::size_t size, std::size_t count, void* self) noexcept {
    auto& transfer = *static_cast<Transfer*>(self);
    const std::size_t length = size * count;
    // Bytes go to the caller only while nothing older waits in the spill buffer.
    const std::size_t room = transfer.spill_.empty() ? transfer.outSpace_ - transfer.outFilled_ : 0;
    if (room + (transfer.spill_.capacity() - transfer.spill_.size()) < length) {
        transfer.paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    const std::size_t direct = std::min(room, length);
    if (direct > 0) {
        std::memcpy(transfer.out_ + transfer.outFilled_, data, direct);
        transfer.outFilled_ += direct;
    }
    transfer.spill_.insert(transfer.spill_.end(), data + direct, data + length);
    transfer.received_ += length;
    return length;
}

int Transfer::onConnected(void* self, char*, char*, int, int) noexcept {
    static_cast<Transfer*>(self)->connected_ = true;
    return CURL_PREREQFUNC_OK;
}

}  // namespace quorvane::layer

#include "http/exchange.h"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/file_io.h"
#include "common/failure.h"
#include "http/http_text.h"
#include "platform/ascii_case.h"

namespace quorvane {

namespace {

constexpr std::wstring_view kFixedHeaders =
    L"Accept-Encoding: identity\r\nCache-Control: no-cache\r\n";

constexpr DWORD kBodyBufferSize = 65536;

std::wstring widen(const std::string& ascii) {
    return std::wstring(ascii.begin(), ascii.end());
}

// Whom a failure of the exchange concerns, as the line on standard error names it: the proxy
// WinHTTP went to, when it could not resolve or reach it; otherwise the release host, through
// the proxy when one is in use.
std::wstring subjectOf(const RequestHandles& handles, std::uint32_t code) {
    const std::wstring& firstHop = handles.notes.firstHop;
    const std::wstring host = L"the release host " + handles.releaseHost;
    if (firstHop.empty() || compareIgnoringCase(firstHop, handles.releaseHost)) {
        return host;
    }
    if (code == ERROR_WINHTTP_NAME_NOT_RESOLVED || code == ERROR_WINHTTP_CANNOT_CONNECT) {
        return L"the proxy " + firstHop;
    }
    return host + L" through the proxy " + firstHop;
}

[[noreturn]] void failExchange(const RequestHandles& handles, FailureKind kind, std::uint32_t code,
                               bool retryable, std::wstring reason = {}) {
    throwFailure(kind, code, retryable, subjectOf(handles, code), std::move(reason));
}

// Why a secure connection failed, as far as WinHTTP said (WINHTTP_CALLBACK_STATUS_FLAG_* bits);
// empty when it did not, and the line then names no cause.
std::wstring secureFailureReason(DWORD flags) {
    const std::wstring prefix = L"the secure connection to it could not be set up: ";
    const std::pair<DWORD, const wchar_t*> certificateFaults[] = {
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, L"its certificate is for another name"},
        {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA,
         L"its certificate is not from an authority this machine trusts"},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID,
         L"its certificate has expired or is not yet valid"},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, L"its certificate has been revoked"},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED,
         L"whether its certificate was revoked could not be checked"},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE, L"its certificate is not one for a server"},
        {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, L"its certificate is not valid"},
    };
    for (const auto& [flag, fault] : certificateFaults) {
        if ((flags & flag) != 0) {
            return prefix + fault;
        }
    }
    if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR) != 0) {
        return prefix +
               L"the TLS handshake failed before its certificate was judged (it may not "
               L"speak TLS 1.2, or not TLS at all)";
    }
    return {};
}

// Why sending failed, where the code alone does not say it.
std::wstring sendFailureReason(const RequestHandles& handles, DWORD error) {
    // Wine gives the second for a failed handshake.
    if (error == ERROR_WINHTTP_SECURE_FAILURE || error == ERROR_WINHTTP_SECURE_CHANNEL_ERROR) {
        return secureFailureReason(handles.notes.secureFailure);
    }
    if (error == ERROR_WINHTTP_TIMEOUT) {
        // Sending spans the connection and the TLS handshake: not a request left unanswered.
        return L"it did not complete the connection, the TLS handshake or the request in time";
    }
    return {};
}

std::uint32_t send(RequestHandles& handles, const std::wstring& headers) {
    handles.notes = {};
    if (!::WinHttpSendRequest(handles.request.get(), headers.c_str(), static_cast<DWORD>(-1),
                              WINHTTP_NO_REQUEST_DATA, 0, 0,
                              reinterpret_cast<DWORD_PTR>(&handles.notes))) {
        const DWORD error = ::GetLastError();
        failExchange(handles, FailureKind::Network, error, true, sendFailureReason(handles, error));
    }
    if (!::WinHttpReceiveResponse(handles.request.get(), nullptr)) {
        failExchange(handles, FailureKind::Network, ::GetLastError(), true);
    }
    DWORD status = 0;
    DWORD length = sizeof status;
    if (!::WinHttpQueryHeaders(
            handles.request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
            WINHTTP_HEADER_NAME_BY_INDEX, &status, &length, WINHTTP_NO_HEADER_INDEX)) {
        failExchange(handles, FailureKind::Network, ::GetLastError(), false);
    }
    return status;
}

// The value `query` reads, the occurrence `*index` of it when `index` is given (moved on to the
// next one on success); nothing when the query fails, with the last error set.
std::optional<std::wstring> queryHeader(HINTERNET request, DWORD query, LPCWSTR name,
                                        LPDWORD index) {
    DWORD length = 0;
    if (::WinHttpQueryHeaders(request, query, name, WINHTTP_NO_OUTPUT_BUFFER, &length, index) ||
        ::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        return std::nullopt;
    }
    // The length counts bytes of wide text.
    std::wstring text(length / sizeof(wchar_t) + 1, L'\0');
    if (!::WinHttpQueryHeaders(request, query, name, text.data(), &length, index)) {
        return std::nullopt;
    }
    text.resize(text.find(L'\0'));
    return text;
}

enum class Lines { Agree, Differ, Unreadable };

// The one value of a header that may come only once, into `value` (empty when it is absent).
// A message that frames its body two ways has no length the program could trust, and HTTP
// stacks differ in which line they follow, so every line is read, not the first alone; equal
// repeated lines say one thing.
Lines agreedHeaderValue(HINTERNET request, DWORD query, std::wstring& value) {
    std::optional<std::wstring> agreed;
    for (DWORD index = 0;;) {
        std::optional<std::wstring> line =
            queryHeader(request, query, WINHTTP_HEADER_NAME_BY_INDEX, &index);
        if (!line) {
            if (::GetLastError() != ERROR_WINHTTP_HEADER_NOT_FOUND) {
                return Lines::Unreadable;
            }
            value = agreed.value_or(std::wstring());
            return Lines::Agree;
        }
        if (agreed && *agreed != *line) {
            return Lines::Differ;
        }
        agreed = std::move(line);
    }
}

// The one value of the header `query` reads (see agreedHeaderValue); fails with `code` when
// its lines differ or cannot be read.
std::wstring soleHeaderValue(const RequestHandles& handles, DWORD query, std::uint32_t code,
                             const wchar_t* name) {
    std::wstring value;
    switch (agreedHeaderValue(handles.request.get(), query, value)) {
        case Lines::Agree:
            return value;
        case Lines::Differ:
            failExchange(handles, FailureKind::Network, code, false,
                         std::wstring(L"it sent ") + name + L" lines with different values");
        case Lines::Unreadable:
            break;
    }
    failExchange(handles, FailureKind::Network, code, false);
}

}  // namespace

std::uint32_t sendRangedGet(RequestHandles& handles, std::uint64_t first, std::uint64_t last,
                            const std::string& validator) {
    std::wstring headers(kFixedHeaders);
    headers += L"Range: bytes=" + std::to_wstring(first) + L"-" + std::to_wstring(last) + L"\r\n";
    if (!validator.empty()) {
        headers += L"If-Range: " + widen(validator) + L"\r\n";
    }
    return send(handles, headers);
}

std::uint32_t sendStreamGet(RequestHandles& handles, std::uint64_t offset,
                            const std::string& validator) {
    std::wstring headers(kFixedHeaders);
    if (offset > 0) {
        headers += L"Range: bytes=" + std::to_wstring(offset) + L"-\r\nIf-Range: " +
                   widen(validator) + L"\r\n";
    }
    return send(handles, headers);
}

std::wstring queryHeaderText(HINTERNET request, DWORD query) {
    return queryHeader(request, query, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_HEADER_INDEX)
        .value_or(std::wstring());
}

void checkRangeResponse(const RequestHandles& handles, std::uint64_t first, std::uint64_t last,
                        std::uint64_t expectedSize) {
    if (checkContentRange(handles, first, expectedSize) != last) {
        failExchange(handles, FailureKind::Network, kCodeRangeMismatch, false);
    }
    checkContentLength(handles, last - first + 1);
    checkIdentityEncoding(handles);
}

std::uint64_t checkContentRange(const RequestHandles& handles, std::uint64_t first,
                                std::uint64_t payloadSize) {
    const std::wstring range =
        soleHeaderValue(handles, WINHTTP_QUERY_CONTENT_RANGE, kCodeRangeMismatch, L"Content-Range");
    std::uint64_t last = 0;
    if (!parseContentRange(range, first, payloadSize, last)) {
        failExchange(handles, FailureKind::Network, kCodeRangeMismatch, false);
    }
    return last;
}

void checkContentLength(const RequestHandles& handles, std::uint64_t length) {
    const std::wstring text =
        soleHeaderValue(handles, WINHTTP_QUERY_CONTENT_LENGTH, kCodeBadLength, L"Content-Length");
    std::uint64_t announced = 0;
    if (!text.empty() && (!parseDecimalU64(text, announced) || announced != length)) {
        failExchange(handles, FailureKind::Network, kCodeBadLength, false);
    }
}

// Every Content-Encoding line counts: a harmless first one must not hide a second. One that
// cannot be read cannot be shown to be harmless.
void checkIdentityEncoding(const RequestHandles& handles) {
    for (DWORD index = 0;;) {
        const auto encoding =
            queryHeader(handles.request.get(), WINHTTP_QUERY_CUSTOM, L"Content-Encoding", &index);
        if (!encoding && ::GetLastError() == ERROR_WINHTTP_HEADER_NOT_FOUND) {
            return;
        }
        if (!encoding || (!encoding->empty() && !compareIgnoringCase(*encoding, L"identity"))) {
            failExchange(handles, FailureKind::Network, kCodeBadEncoding, false);
        }
    }
}

std::string readEntityValidator(HINTERNET request) {
    const std::string etag = toPrintableAscii(queryHeaderText(request, WINHTTP_QUERY_ETAG));
    const bool weak = etag.size() >= 2 && etag.starts_with("W/");
    if (!etag.empty() && !weak) {
        return etag;
    }
    return toPrintableAscii(queryHeaderText(request, WINHTTP_QUERY_LAST_MODIFIED));
}

DWORD readBodyChunk(const RequestHandles& handles, void* buffer, DWORD count) {
    DWORD read = 0;
    if (!::WinHttpReadData(handles.request.get(), buffer, count, &read)) {
        failExchange(handles, FailureKind::Network, ::GetLastError(), true);
    }
    return read;
}

// The engine's checkpoint and the time limit come before each read: the first read is guarded
// too, and a block that arrives while a stop is being raised is still written and counted, so
// the next attempt resumes after it. The length test comes before the write: the file never
// holds a byte past what was asked for.
void receiveBody(const RequestHandles& handles, const BodyFile& file, std::uint64_t length,
                 const std::function<void()>& checkpoint,
                 const std::function<void(std::uint64_t received)>& progress) {
    const std::uint64_t transferStart = ::GetTickCount64();
    std::vector<std::byte> buffer(kBodyBufferSize);
    std::uint64_t received = 0;
    for (;;) {
        checkpoint();
        if (::GetTickCount64() - transferStart > kTransferTimeLimitMs) {
            failExchange(handles, FailureKind::Network, ERROR_TIMEOUT, true);
        }
        const DWORD count = readBodyChunk(handles, buffer.data(), kBodyBufferSize);
        if (count == 0) {
            break;
        }
        if (count > length - received) {
            failExchange(handles, FailureKind::Verification, kCodeTooMuchData, false);
        }
        writeBytes(file.handle, buffer.data(), count, file.path,
                   length - received + file.neededAfter);
        received += count;
        progress(received);
    }
    flushFile(file.handle, file.path);
    if (received != length) {
        failExchange(handles, FailureKind::Network, ERROR_HANDLE_EOF, true);
    }
}

void failForHttpStatus(const RequestHandles& handles, std::uint32_t status) {
    const bool retryable = status == 408 || status == 429 || status >= 500;
    failExchange(handles, FailureKind::Network, 100000 + status, retryable);
}

}  // namespace quorvane

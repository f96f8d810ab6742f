#include "http/exchange.h"

#include <string_view>

#include "cache/compare.h"
#include "common/failure.h"
#include "http/http_text.h"

namespace quorvane {

namespace {

constexpr std::wstring_view kFixedHeaders =
    L"Accept-Encoding: identity\r\nCache-Control: no-cache\r\n";

std::wstring widen(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

std::uint32_t send(RequestHandles& handles, const std::wstring& headers) {
    if (!::WinHttpSendRequest(handles.request.get(), headers.c_str(), static_cast<DWORD>(-1),
                              WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
        throwFailure(FailureKind::Network, ::GetLastError(), true);
    }
    if (!::WinHttpReceiveResponse(handles.request.get(), nullptr)) {
        throwFailure(FailureKind::Network, ::GetLastError(), true);
    }
    DWORD status = 0;
    DWORD length = sizeof status;
    if (!::WinHttpQueryHeaders(handles.request.get(),
                               WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &length,
                               WINHTTP_NO_HEADER_INDEX)) {
        throwFailure(FailureKind::Network, ::GetLastError(), false);
    }
    return status;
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
    DWORD length = 0;
    if (::WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX,
                              WINHTTP_NO_OUTPUT_BUFFER, &length, WINHTTP_NO_HEADER_INDEX) ||
        ::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        return {};
    }
    // The length counts bytes of wide text.
    std::wstring text(length / sizeof(wchar_t) + 1, L'\0');
    if (!::WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &length,
                               WINHTTP_NO_HEADER_INDEX)) {
        return {};
    }
    text.resize(text.find(L'\0'));
    return text;
}

void checkRangeResponse(const RequestHandles& handles, std::uint64_t first, std::uint64_t last,
                        std::uint64_t expectedSize) {
    const HINTERNET request = handles.request.get();
    std::uint64_t rangeLast = 0;
    if (!parseContentRange(queryHeaderText(request, WINHTTP_QUERY_CONTENT_RANGE), first,
                           expectedSize, rangeLast) ||
        rangeLast != last) {
        throwFailure(FailureKind::Network, kCodeRangeMismatch, false);
    }
    const std::wstring contentLength = queryHeaderText(request, WINHTTP_QUERY_CONTENT_LENGTH);
    std::uint64_t length = 0;
    if (!contentLength.empty() &&
        (!parseDecimalU64(contentLength, length) || length != last - first + 1)) {
        throwFailure(FailureKind::Network, kCodeBadLength, false);
    }
    checkIdentityEncoding(request);
}

void checkIdentityEncoding(HINTERNET request) {
    const std::wstring encoding = queryHeaderText(request, WINHTTP_QUERY_CONTENT_ENCODING);
    if (!encoding.empty() && !compareIgnoringCase(encoding, L"identity")) {
        throwFailure(FailureKind::Network, kCodeBadEncoding, false);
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

DWORD readBody(HINTERNET request, void* buffer, DWORD count) {
    DWORD read = 0;
    if (!::WinHttpReadData(request, buffer, count, &read)) {
        throwFailure(FailureKind::Network, ::GetLastError(), true);
    }
    return read;
}

void checkTransferTime(std::uint64_t transferStart) {
    if (::GetTickCount64() - transferStart > kTransferTimeLimitMs) {
        throwFailure(FailureKind::Network, ERROR_TIMEOUT, true);
    }
}

void failForHttpStatus(std::uint32_t status) {
    const bool retryable = status == 408 || status == 429 || status >= 500;
    throwFailure(FailureKind::Network, 100000 + status, retryable);
}

}  // namespace quorvane

// WinHttpCrackUrl: our own parser of http and https URLs, with WinHTTP's results and errors.

#include <cwchar>
#include <string_view>

#include "platform/ascii_case.h"
#include "platform/posix/base/last_error.h"
#include "platform/posix/winhttp/win32_winhttp.h"

namespace quorvane::layer {

namespace {

struct Piece {
    std::size_t offset = 0;
    std::size_t length = 0;
    bool present = false;
};

// Hands one component to the caller the way the URL_COMPONENTS contract asks: not at all when
// its length field is 0, as a range of the URL when its pointer is null, else copied into the
// caller's buffer (whose length counts the terminator). A buffer too small learns the length it
// needs and leaves `fits` false; the other components are still handed over.
void deliver(LPCWSTR url, const Piece& piece, LPWSTR& pointer, DWORD& length, bool& fits) {
    if (length == 0) {
        return;
    }
    if (pointer == nullptr) {
        pointer = piece.present ? const_cast<LPWSTR>(url + piece.offset) : nullptr;
        length = static_cast<DWORD>(piece.length);
        return;
    }
    if (piece.length + 1 > length) {
        length = static_cast<DWORD>(piece.length + 1);
        fits = false;
        return;
    }
    std::wmemcpy(pointer, url + piece.offset, piece.length);
    pointer[piece.length] = L'\0';
    length = static_cast<DWORD>(piece.length);
}

// Decoding writes new text, which a range of the caller's URL cannot hold.
bool asksForRange(const URL_COMPONENTS& parts) {
    const auto range = [](LPCWSTR pointer, DWORD length) {
        return pointer == nullptr && length != 0;
    };
    return range(parts.lpszScheme, parts.dwSchemeLength) ||
           range(parts.lpszHostName, parts.dwHostNameLength) ||
           range(parts.lpszUserName, parts.dwUserNameLength) ||
           range(parts.lpszPassword, parts.dwPasswordLength) ||
           range(parts.lpszUrlPath, parts.dwUrlPathLength) ||
           range(parts.lpszExtraInfo, parts.dwExtraInfoLength);
}

}  // namespace

}  // namespace quorvane::layer

using namespace quorvane::layer;

BOOL WinHttpCrackUrl(LPCWSTR url, DWORD urlLength, DWORD flags, LPURL_COMPONENTS parts) {
    if (url == nullptr || parts == nullptr || parts->dwStructSize != sizeof(URL_COMPONENTS) ||
        ((flags & ICU_DECODE) != 0 && asksForRange(*parts))) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    const std::wstring_view text(url, urlLength == 0 ? std::wcslen(url) : urlLength);

    const std::size_t colon = text.find(L':');
    if (colon == std::wstring_view::npos) {
        return fail(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
    }
    const Piece scheme{0, colon, true};
    INTERNET_SCHEME schemeNumber;
    INTERNET_PORT defaultPort;
    if (quorvane::equalIgnoringAsciiCase(text.substr(0, colon), L"https")) {
        schemeNumber = INTERNET_SCHEME_HTTPS;
        defaultPort = INTERNET_DEFAULT_HTTPS_PORT;
    } else if (quorvane::equalIgnoringAsciiCase(text.substr(0, colon), L"http")) {
        schemeNumber = INTERNET_SCHEME_HTTP;
        defaultPort = INTERNET_DEFAULT_HTTP_PORT;
    } else {
        return fail(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
    }
    if (text.substr(colon + 1, 2) != L"//") {
        return fail(ERROR_WINHTTP_INVALID_URL);
    }

    // Windows 10 ends the host only at a slash or a fragment: a query straight after the host
    // ("http://h?q") is part of the host name.
    const std::size_t authorityStart = colon + 3;
    std::size_t authorityEnd = text.find_first_of(L"/#", authorityStart);
    if (authorityEnd == std::wstring_view::npos) {
        authorityEnd = text.size();
    }
    Piece user, password;
    std::size_t hostStart = authorityStart;
    const std::size_t at = text.substr(0, authorityEnd).rfind(L'@');
    if (at != std::wstring_view::npos && at >= authorityStart) {
        const std::size_t split = text.substr(0, at).find(L':', authorityStart);
        if (split != std::wstring_view::npos) {
            user = {authorityStart, split - authorityStart, true};
            password = {split + 1, at - split - 1, true};
        } else {
            user = {authorityStart, at - authorityStart, true};
        }
        hostStart = at + 1;
    }
    std::size_t hostEnd = authorityEnd;
    INTERNET_PORT port = defaultPort;
    const std::size_t bracket = text.substr(0, authorityEnd).rfind(L']');
    const std::size_t portColon = text.substr(0, authorityEnd).rfind(L':');
    if (portColon != std::wstring_view::npos && portColon >= hostStart &&
        (bracket == std::wstring_view::npos || portColon > bracket)) {
        const std::wstring_view digits = text.substr(portColon + 1, authorityEnd - portColon - 1);
        unsigned value = 0;
        for (wchar_t c : digits) {
            if (c < L'0' || c > L'9' || (value = value * 10 + (c - L'0')) > 65535) {
                return fail(ERROR_WINHTTP_INVALID_URL);
            }
        }
        // An empty port ("host:") leaves the scheme's own.
        port = digits.empty() ? defaultPort : static_cast<INTERNET_PORT>(value);
        hostEnd = portColon;
    }
    if (hostEnd == hostStart) {
        return fail(ERROR_WINHTTP_INVALID_URL);
    }
    const Piece host{hostStart, hostEnd - hostStart, true};

    // A caller that does not ask for the extra information finds the query in the path.
    std::size_t extraStart = parts->dwExtraInfoLength == 0
                                 ? std::wstring_view::npos
                                 : text.find_first_of(L"?#", authorityEnd);
    if (extraStart == std::wstring_view::npos) {
        extraStart = text.size();
    }
    // An absent path or extra information is an empty range where it would start (the end of
    // the URL when nothing follows), never a null pointer.
    const Piece path{authorityEnd, extraStart - authorityEnd, true};
    const Piece extra{extraStart, text.size() - extraStart, true};

    bool fits = true;
    deliver(url, scheme, parts->lpszScheme, parts->dwSchemeLength, fits);
    deliver(url, host, parts->lpszHostName, parts->dwHostNameLength, fits);
    deliver(url, user, parts->lpszUserName, parts->dwUserNameLength, fits);
    deliver(url, password, parts->lpszPassword, parts->dwPasswordLength, fits);
    deliver(url, path, parts->lpszUrlPath, parts->dwUrlPathLength, fits);
    deliver(url, extra, parts->lpszExtraInfo, parts->dwExtraInfoLength, fits);
    if (!fits) {
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    parts->nScheme = schemeNumber;
    parts->nPort = port;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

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

// The components of a URL as ranges of its text, and what the scheme and the port mean.
struct Cracked {
    Piece scheme;
    Piece user;
    Piece password;
    Piece host;
    Piece path;
    Piece extra;
    INTERNET_SCHEME schemeNumber = INTERNET_SCHEME_HTTP;
    INTERNET_PORT port = 0;
    std::size_t authorityStart = 0;
    std::size_t authorityEnd = 0;
};

// Step 1: an http or https scheme, in any case, followed by "//"; it sets the default port.
DWORD crackScheme(std::wstring_view text, Cracked& cracked) {
    const std::size_t colon = text.find(L':');
    if (colon == std::wstring_view::npos) {
        return ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
    }
    cracked.scheme = {0, colon, true};
    if (quorvane::equalIgnoringAsciiCase(text.substr(0, colon), L"https")) {
        cracked.schemeNumber = INTERNET_SCHEME_HTTPS;
        cracked.port = INTERNET_DEFAULT_HTTPS_PORT;
    } else if (quorvane::equalIgnoringAsciiCase(text.substr(0, colon), L"http")) {
        cracked.schemeNumber = INTERNET_SCHEME_HTTP;
        cracked.port = INTERNET_DEFAULT_HTTP_PORT;
    } else {
        return ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
    }
    if (text.substr(colon + 1, 2) != L"//") {
        return ERROR_WINHTTP_INVALID_URL;
    }
    // Windows 10 ends the host only at a slash or a fragment: a query straight after the host
    // ("http://h?q") is part of the host name.
    cracked.authorityStart = colon + 3;
    cracked.authorityEnd = text.find_first_of(L"/#", cracked.authorityStart);
    if (cracked.authorityEnd == std::wstring_view::npos) {
        cracked.authorityEnd = text.size();
    }
    return ERROR_SUCCESS;
}

// Step 2: the authority: user and password before the last '@', then the host, then a port
// after a colon that is not inside an IPv6 literal's brackets.
DWORD crackAuthority(std::wstring_view text, Cracked& cracked) {
    const std::size_t authorityStart = cracked.authorityStart;
    const std::size_t authorityEnd = cracked.authorityEnd;
    std::size_t hostStart = authorityStart;
    const std::size_t at = text.substr(0, authorityEnd).rfind(L'@');
    if (at != std::wstring_view::npos && at >= authorityStart) {
        const std::size_t split = text.substr(0, at).find(L':', authorityStart);
        if (split != std::wstring_view::npos) {
            cracked.user = {authorityStart, split - authorityStart, true};
            cracked.password = {split + 1, at - split - 1, true};
        } else {
            cracked.user = {authorityStart, at - authorityStart, true};
        }
        hostStart = at + 1;
    }
    std::size_t hostEnd = authorityEnd;
    const std::size_t bracket = text.substr(0, authorityEnd).rfind(L']');
    const std::size_t portColon = text.substr(0, authorityEnd).rfind(L':');
    if (portColon != std::wstring_view::npos && portColon >= hostStart &&
        (bracket == std::wstring_view::npos || portColon > bracket)) {
        const std::wstring_view digits = text.substr(portColon + 1, authorityEnd - portColon - 1);
        unsigned value = 0;
        for (wchar_t c : digits) {
            if (c < L'0' || c > L'9' || (value = value * 10 + (c - L'0')) > 65535) {
                return ERROR_WINHTTP_INVALID_URL;
            }
        }
        // An empty port ("host:") leaves the scheme's own.
        if (!digits.empty()) {
            cracked.port = static_cast<INTERNET_PORT>(value);
        }
        hostEnd = portColon;
    }
    if (hostEnd == hostStart) {
        return ERROR_WINHTTP_INVALID_URL;
    }
    cracked.host = {hostStart, hostEnd - hostStart, true};
    return ERROR_SUCCESS;
}

// Step 3: the path and the extra information. A caller that does not ask for the extra
// information finds the query in the path.
void crackPath(std::wstring_view text, bool wantsExtra, Cracked& cracked) {
    std::size_t extraStart =
        wantsExtra ? text.find_first_of(L"?#", cracked.authorityEnd) : std::wstring_view::npos;
    if (extraStart == std::wstring_view::npos) {
        extraStart = text.size();
    }
    // An absent path or extra information is an empty range where it would start (the end of
    // the URL when nothing follows), never a null pointer.
    cracked.path = {cracked.authorityEnd, extraStart - cracked.authorityEnd, true};
    cracked.extra = {extraStart, text.size() - extraStart, true};
}

// Step 4: every component to the caller; false when a buffer was too small.
bool deliverAll(LPCWSTR url, const Cracked& cracked, URL_COMPONENTS& parts) {
    bool fits = true;
    deliver(url, cracked.scheme, parts.lpszScheme, parts.dwSchemeLength, fits);
    deliver(url, cracked.host, parts.lpszHostName, parts.dwHostNameLength, fits);
    deliver(url, cracked.user, parts.lpszUserName, parts.dwUserNameLength, fits);
    deliver(url, cracked.password, parts.lpszPassword, parts.dwPasswordLength, fits);
    deliver(url, cracked.path, parts.lpszUrlPath, parts.dwUrlPathLength, fits);
    deliver(url, cracked.extra, parts.lpszExtraInfo, parts.dwExtraInfoLength, fits);
    return fits;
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
    Cracked cracked;
    if (const DWORD error = crackScheme(text, cracked); error != ERROR_SUCCESS) {
        return fail(error);
    }
    if (const DWORD error = crackAuthority(text, cracked); error != ERROR_SUCCESS) {
        return fail(error);
    }
    crackPath(text, parts->dwExtraInfoLength != 0, cracked);
    if (!deliverAll(url, cracked, *parts)) {
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    parts->nScheme = cracked.schemeNumber;
    parts->nPort = cracked.port;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

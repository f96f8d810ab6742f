/*
 * Checks how WinHttpCrackUrl splits a URL into scheme, host, credentials, path and extra
 * information, and which error it gives when it cannot. Most tests ask for components as ranges,
 * meaning pointers into the URL itself, by passing a null pointer with a length of -1; one helper
 * copies such ranges into strings for the table-driven tests. The remaining tests look at the
 * positions of empty ranges, at components that were not asked for, and at calls with short or
 * absent buffers. Table rows marked as differing are skipped under Wine.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/win32.h"
#include "wine_detection.h"

namespace quorvane {
namespace {

// What WinHttpCrackUrl reports for a URL, with every component asked for as a range.
struct Cracked {
    // Starts as a failure with empty components, so a refused URL leaves nothing behind but its
    // error code.
    BOOL ok = FALSE;
    DWORD error = 0;
    INTERNET_SCHEME scheme{};
    INTERNET_PORT port = 0;
    std::wstring host, user, password, path, extra;
    DWORD userLength = 0, passwordLength = 0, extraLength = 0;
};

Cracked crack(const std::wstring& url) {
    // The zeroed structure matters: its null pointers, together with the lengths of -1 below, make
    // the call return pointers into the URL instead of copying into buffers.
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = parts.dwUserNameLength = parts.dwPasswordLength =
        parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    Cracked result;
    result.ok = ::WinHttpCrackUrl(url.c_str(), 0, 0, &parts);
    // Read directly after the call, before another API call can replace the error.
    result.error = result.ok ? 0 : ::GetLastError();
    if (result.ok) {
        // The ranges are not null-terminated, since each points into the middle of the URL, so the
        // length has to bound the copy. A null pointer becomes an empty string, which makes absent
        // and empty components look alike here; the range test further down tells them apart.
        const auto text = [](LPCWSTR p, DWORD n) {
            return p ? std::wstring(p, n) : std::wstring();
        };
        result.scheme = parts.nScheme;
        result.port = parts.nPort;
        result.host = text(parts.lpszHostName, parts.dwHostNameLength);
        result.user = text(parts.lpszUserName, parts.dwUserNameLength);
        result.password = text(parts.lpszPassword, parts.dwPasswordLength);
        result.path = text(parts.lpszUrlPath, parts.dwUrlPathLength);
        result.extra = text(parts.lpszExtraInfo, parts.dwExtraInfoLength);
        result.userLength = parts.dwUserNameLength;
        result.passwordLength = parts.dwPasswordLength;
        result.extraLength = parts.dwExtraInfoLength;
    }
    return result;
}

// The rows show that the scheme is matched without regard to case while the host keeps its
// spelling, that a missing or empty port becomes the scheme's default of 443 or 80, and that query
// and fragment arrive together as extra information.
TEST(CrackUrl, SplitsTheComponents) {
    struct Case {
        const wchar_t* url;
        INTERNET_SCHEME scheme;
        INTERNET_PORT port;
        const wchar_t* host;
        const wchar_t* user;
        const wchar_t* password;
        const wchar_t* path;
        const wchar_t* extra;
        bool wineDiffers = false;
    } cases[] = {
        {L"https://release.test/a/b.7z", INTERNET_SCHEME_HTTPS, 443, L"release.test", L"", L"",
         L"/a/b.7z", L""},
        {L"HTTPS://Release.Test:443/a", INTERNET_SCHEME_HTTPS, 443, L"Release.Test", L"", L"",
         L"/a", L""},
        {L"http://h/x", INTERNET_SCHEME_HTTP, 80, L"h", L"", L"", L"/x", L""},
        {L"https://h:8443/x?q=1#f", INTERNET_SCHEME_HTTPS, 8443, L"h", L"", L"", L"/x", L"?q=1#f"},
        {L"https://u:p@h/x", INTERNET_SCHEME_HTTPS, 443, L"h", L"u", L"p", L"/x", L""},
        {L"https://h:/x", INTERNET_SCHEME_HTTPS, 443, L"h", L"", L"", L"/x", L""},
        // Windows 10, and Wine, end the host only at a slash: a query right after the host
        // joins it.
        {L"https://h?q=1", INTERNET_SCHEME_HTTPS, 443, L"h?q=1", L"", L"", L"", L""},
        {L"http://host?q", INTERNET_SCHEME_HTTP, 80, L"host?q", L"", L"", L"", L""},
        // Wine keeps a fragment without a query in the path.
        {L"https://u@h/x#frag", INTERNET_SCHEME_HTTPS, 443, L"h", L"u", L"", L"/x", L"#frag", true},
    };
    for (const Case& c : cases) {
        // Narrows the URL character by character for the trace, which works because the URLs in
        // the table are plain ASCII.
        SCOPED_TRACE(testing::Message()
                     << "url " << std::string(c.url, c.url + std::wcslen(c.url)));
        if (c.wineDiffers && test::runningUnderWine()) {
            continue;
        }
        const Cracked r = crack(c.url);
        // Stops the whole test on a refusal, since the components of a failed split are empty and
        // would only add misleading mismatches.
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.scheme, c.scheme);
        EXPECT_EQ(r.port, c.port);
        EXPECT_EQ(r.host, c.host);
        EXPECT_EQ(r.user, c.user);
        EXPECT_EQ(r.password, c.password);
        EXPECT_EQ(r.path, c.path);
        EXPECT_EQ(r.extra, c.extra);
    }
}

// A missing scheme and an unsupported one give the same error, while a port that is too large for
// 16 bits, such as 99999, makes the URL invalid.
TEST(CrackUrl, RejectsWhatCannotBeSplit) {
    struct Case {
        const wchar_t* url;
        DWORD error;
        bool wineDiffers = false;
    } cases[] = {
        {L"", ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
        {L"release.test/a", ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
        {L"ftp://h/a", ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
        {L"https://h:99999/a", ERROR_WINHTTP_INVALID_URL},
        // Wine reads the leading digits of a port and ignores the rest.
        {L"https://h:12x/a", ERROR_WINHTTP_INVALID_URL, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "url " << std::string(c.url, c.url + std::wcslen(c.url)));
        if (c.wineDiffers && test::runningUnderWine()) {
            continue;
        }
        const Cracked r = crack(c.url);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.error);
    }
}

// Where a component asked for as a range lands: its offset in the URL, or -1 for a null pointer.
struct Range {
    long offset;
    DWORD length;
};

// The subtraction is meaningful only because the pointer refers to the same string as the URL; the
// caller therefore has to pass the very pointer it gave to WinHttpCrackUrl.
Range rangeOf(const wchar_t* url, LPCWSTR pointer, DWORD length) {
    return {pointer == nullptr ? -1L : static_cast<long>(pointer - url), length};
}

TEST(CrackUrl, AbsentPathAndQueryAreEmptyRangesNotNull) {
    struct Case {
        const wchar_t* url;
        Range path, extra;
        bool wineDiffers = false;
    } cases[] = {
        {L"https://h", {9, 0}, {9, 0}},
        {L"https://h:8443", {14, 0}, {14, 0}},
        {L"https://h/x", {9, 2}, {11, 0}},
        {L"https://h/x?", {9, 2}, {11, 1}},
        // The host takes the query; path and query are empty at the end of the URL.
        {L"https://h?q", {11, 0}, {11, 0}},
        {L"http://winehq?", {14, 0}, {14, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "url " << std::string(c.url, c.url + std::wcslen(c.url)));
        if (c.wineDiffers && test::runningUnderWine()) {
            continue;
        }
        URL_COMPONENTS parts{};
        parts.dwStructSize = sizeof parts;
        // User name and password keep a null pointer and a zero length, which means they are not
        // asked for.
        parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
            static_cast<DWORD>(-1);
        ASSERT_TRUE(::WinHttpCrackUrl(c.url, 0, 0, &parts)) << ::GetLastError();
        const Range path = rangeOf(c.url, parts.lpszUrlPath, parts.dwUrlPathLength);
        const Range extra = rangeOf(c.url, parts.lpszExtraInfo, parts.dwExtraInfoLength);
        EXPECT_EQ(path.offset, c.path.offset);
        EXPECT_EQ(path.length, c.path.length);
        EXPECT_EQ(extra.offset, c.extra.offset);
        EXPECT_EQ(extra.length, c.extra.length);
    }
}

TEST(CrackUrl, WithoutExtraInformationAskedForTheQueryStaysInThePath) {
    struct Case {
        const wchar_t* url;
        const wchar_t* path;
        bool wineDiffers = false;
    } cases[] = {
        {L"https://h/x?q=1#f", L"/x?q=1#f"},
        {L"https://h/x", L"/x"},
        // The host takes the query.
        {L"https://h?q", L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "url " << std::string(c.url, c.url + std::wcslen(c.url)));
        if (c.wineDiffers && test::runningUnderWine()) {
            continue;
        }
        URL_COMPONENTS parts{};
        parts.dwStructSize = sizeof parts;
        // The path is the one component asked for; with no request for extra information, there is
        // nowhere else for query and fragment to go.
        parts.dwUrlPathLength = static_cast<DWORD>(-1);
        ASSERT_TRUE(::WinHttpCrackUrl(c.url, 0, 0, &parts)) << ::GetLastError();
        // Building a string from a null pointer would be undefined, so this has to hold before the
        // comparison.
        ASSERT_NE(parts.lpszUrlPath, nullptr);
        EXPECT_EQ(std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength), c.path);
    }
}

// Here the pointers are set, so the lengths are buffer sizes in characters, and the call has to
// copy. All four buffers are too small, and the failed call replaces each size with the one
// needed.
TEST(CrackUrl, BuffersTooSmallLearnTheLengthOfEveryComponent) {
    const wchar_t* url = L"https://user@host.test/a/b?q=1";
    wchar_t user[2], host[2], path[2], extra[2];
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.lpszUserName = user;
    parts.dwUserNameLength = 2;
    parts.lpszHostName = host;
    parts.dwHostNameLength = 2;
    parts.lpszUrlPath = path;
    parts.dwUrlPathLength = 2;
    parts.lpszExtraInfo = extra;
    parts.dwExtraInfoLength = 2;
    EXPECT_FALSE(::WinHttpCrackUrl(url, 0, 0, &parts));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // Each length counts the terminator the caller's buffer must also hold.
    EXPECT_EQ(parts.dwUserNameLength, 5u);
    // "host.test" has 9 characters, and the terminator makes 10; the other three components have 4
    // characters each and need 5.
    EXPECT_EQ(parts.dwHostNameLength, 10u);
    EXPECT_EQ(parts.dwUrlPathLength, 5u);
    EXPECT_EQ(parts.dwExtraInfoLength, 5u);
}

// Turning "%20" into a space changes the text, so the result cannot be a range of the original
// URL. Asking for ranges and decoding in one call is therefore refused as an invalid parameter.
TEST(CrackUrl, DecodingNeedsBuffersToDecodeInto) {
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = parts.dwUrlPathLength = static_cast<DWORD>(-1);
    EXPECT_FALSE(::WinHttpCrackUrl(L"https://h/a%20b", 0, ICU_DECODE, &parts));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
}  // namespace quorvane

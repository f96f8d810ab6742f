// WinHttpCrackUrl and the URL policy. The layer's splitter hands back only ranges inside the URL
// that follow each other in order, copies the same text as it points to, and checkReleaseUrl
// accepts exactly descriptor().releaseUrl and fails every other text with a Configuration
// failure.

#include <cwchar>

#include "common/failure.h"
#include "common/release_descriptor.h"
#include "fuzz/fuzz_input.h"
#include "http/url_policy.h"
#include "platform/win32.h"

using quorvane::fuzz::require;

namespace {

struct Range {
    LPWSTR URL_COMPONENTS::*pointer;
    DWORD URL_COMPONENTS::*length;
};

// Listed in the order the parts have in a URL, because checkCracking compares each range with the
// end of the one before. Its buffers array needs one row per entry here.
constexpr Range kRanges[] = {
    {&URL_COMPONENTS::lpszScheme, &URL_COMPONENTS::dwSchemeLength},
    {&URL_COMPONENTS::lpszUserName, &URL_COMPONENTS::dwUserNameLength},
    {&URL_COMPONENTS::lpszPassword, &URL_COMPONENTS::dwPasswordLength},
    {&URL_COMPONENTS::lpszHostName, &URL_COMPONENTS::dwHostNameLength},
    {&URL_COMPONENTS::lpszUrlPath, &URL_COMPONENTS::dwUrlPathLength},
    {&URL_COMPONENTS::lpszExtraInfo, &URL_COMPONENTS::dwExtraInfoLength},
};

URL_COMPONENTS askForRanges() {
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    for (const Range& range : kRanges) {
        // A null pointer with a non-zero length asks WinHttpCrackUrl for a pointer into the URL
        // itself instead of a copy.
        parts.*range.length = static_cast<DWORD>(-1);
    }
    return parts;
}

void checkCracking(const std::wstring& url) {
    URL_COMPONENTS parts = askForRanges();
    if (!::WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) {
        require(::GetLastError() != ERROR_SUCCESS);
        return;
    }
    // The text can hold a NUL, and the API, given length 0, reads only up to the first one, so the
    // bound comes from wcslen and not url.size().
    const std::size_t length = std::wcslen(url.c_str());
    const wchar_t* previousEnd = url.c_str();
    for (const Range& range : kRanges) {
        const wchar_t* begin = parts.*range.pointer;
        const DWORD size = parts.*range.length;
        if (begin == nullptr) {
            require(size == 0);
            continue;
        }
        require(begin >= previousEnd && begin + size <= url.c_str() + length);
        previousEnd = begin + size;
    }
    require(parts.lpszHostName != nullptr && parts.dwHostNameLength > 0);
    require(parts.nScheme == INTERNET_SCHEME_HTTP || parts.nScheme == INTERNET_SCHEME_HTTPS);

    // Copying into buffers gives the same text as the ranges.
    wchar_t buffers[6][2048];
    URL_COMPONENTS copies{};
    copies.dwStructSize = sizeof copies;
    for (std::size_t i = 0; i < std::size(kRanges); ++i) {
        copies.*kRanges[i].pointer = buffers[i];
        copies.*kRanges[i].length = 2048;
    }
    if (!::WinHttpCrackUrl(url.c_str(), 0, 0, &copies)) {
        // No part is longer than the URL, so one below 2047 characters must fit with its
        // terminator; only a longer one may be refused, and only for lack of room.
        require(length >= 2047 && ::GetLastError() == ERROR_INSUFFICIENT_BUFFER);
        return;
    }
    for (const Range& range : kRanges) {
        const std::wstring_view pointed(
            parts.*range.pointer == nullptr ? L"" : parts.*range.pointer, parts.*range.length);
        // On success the length field no longer holds the capacity of 2048 but the number of
        // characters copied, without the NUL that the next check looks for.
        require(std::wstring_view(copies.*range.pointer, copies.*range.length) == pointed);
        require((copies.*range.pointer)[copies.*range.length] == L'\0');
    }
    require(copies.nScheme == parts.nScheme && copies.nPort == parts.nPort);
}

// Compares the whole string, including anything after a NUL, unlike checkCracking. An exception of
// another type is not caught here and so ends the run as a finding.
void checkPolicy(const std::wstring& url) {
    const quorvane::ReleaseDescriptor& release = quorvane::descriptor();
    bool accepted = true;
    try {
        quorvane::checkReleaseUrl(url, release);
    } catch (const quorvane::Failure& failure) {
        require(failure.kind == quorvane::FailureKind::Configuration && failure.code != 0);
        accepted = false;
    }
    require(accepted == (url == release.releaseUrl));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::wstring url = quorvane::fuzz::text(data, size);
    checkCracking(url);
    checkPolicy(url);
    return 0;
}

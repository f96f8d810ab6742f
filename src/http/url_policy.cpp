/*
 * Decides whether an address is the one release address by splitting it and comparing the parts
 * with the release's settings; a refusal leaves as an exception. For checkOwnReleaseUrl the final
 * equality holds by itself, so the tests of the parts do the work: a release URL with port 8443 or
 * a query is refused.
 */
#include "http/url_policy.h"

#include <string_view>

#include "common/failure.h"
#include "http/url_parts.h"
#include "platform/ascii_case.h"
#include "platform/win32.h"

namespace quorvane {

void checkReleaseUrl(const std::wstring& url, const ReleaseDescriptor& release) {
    URL_COMPONENTS parts;
    // Built before the split, so that no string work comes between a failed split and the reading
    // of its error code.
    const std::wstring subject = L"the address \"" + url + L"\"";
    if (!splitUrl(url, parts)) {
        throwFailure(FailureKind::Configuration, ::GetLastError(), false, subject);
    }
    // Views into `url` with explicit lengths, since the ranges end without a terminator.
    const std::wstring_view host(parts.lpszHostName, parts.dwHostNameLength);
    const std::wstring_view path(parts.lpszUrlPath, parts.dwUrlPathLength);
    // The earlier tests never widen what passes; only the last comparison decides, and together
    // they accept exactly releaseUrl.
    const bool conforms = parts.nScheme == INTERNET_SCHEME_HTTPS && parts.nPort == 443 &&
                          parts.dwUserNameLength == 0 && parts.dwPasswordLength == 0 &&
                          parts.dwExtraInfoLength == 0 &&
                          compareIgnoringCase(host, release.releaseHost) &&
                          path == release.releasePath && url == release.releaseUrl;
    if (!conforms) {
        throwFailure(FailureKind::Configuration, ERROR_INVALID_PARAMETER, false, subject,
                     L"it is not the release URL " + release.releaseUrl);
    }
}

void checkOwnReleaseUrl(const ReleaseDescriptor& release) {
    checkReleaseUrl(release.releaseUrl, release);
}

}  // namespace quorvane

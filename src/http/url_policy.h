#pragma once

#include <string>

#include "common/release_descriptor.h"

namespace quorvane {

// Returns when `url` is exactly `release.releaseUrl`. Otherwise throws Failure{Configuration}:
// WinHTTP's error code when the URL cannot be split, else 87. Touches no file and no network.
void checkReleaseUrl(const std::wstring& url, const ReleaseDescriptor& release);

// Returns when the release's own URL passes the same checks, so that a build whose settings
// make a URL the policy refuses fails before any connection; throws as checkReleaseUrl.
void checkOwnReleaseUrl(const ReleaseDescriptor& release);

}  // namespace quorvane

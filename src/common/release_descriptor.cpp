/*
 * Derives the payload's path, URL and user agent from the build settings when descriptor is first
 * called.
 */
#include "common/release_descriptor.h"

#include "common/build_settings.h"

namespace quorvane {

ReleaseDescriptor makeReleaseDescriptor(const std::wstring& productVersion,
                                        std::wstring releaseHost, std::wstring expectedDigest,
                                        std::uint64_t expectedSize) {
    ReleaseDescriptor d;
    d.releaseHost = std::move(releaseHost);
    d.expectedDigest = std::move(expectedDigest);
    d.expectedSize = expectedSize;
    // Reads the digest from d because the parameter was moved from above. Version 8.1.0 gives
    // /releases/Quorvane/8.1.0/, then the digest and .7z; the URL below needs this path finished.
    d.releasePath = L"/releases/Quorvane/" + productVersion + L"/" + d.expectedDigest + L".7z";
    d.releaseUrl = L"https://" + d.releaseHost + d.releasePath;
    d.userAgent = L"Quorvane-Setup/" + productVersion;
    return d;
}

ReleaseDescriptor& descriptor() {
    static ReleaseDescriptor instance =
        makeReleaseDescriptor(kBuildSettings.productVersion, kBuildSettings.releaseHost,
                              kBuildSettings.expectedDigest, kBuildSettings.expectedSize);
    return instance;
}

}  // namespace quorvane

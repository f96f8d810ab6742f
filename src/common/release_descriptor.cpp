#include "common/release_descriptor.h"

#include "common/build_settings.h"

namespace quorvane {

ReleaseDescriptor makeReleaseDescriptor(std::wstring releaseHost, std::wstring expectedDigest,
                                        std::uint64_t expectedSize) {
    ReleaseDescriptor d;
    d.releaseHost = std::move(releaseHost);
    d.expectedDigest = std::move(expectedDigest);
    d.expectedSize = expectedSize;
    d.releasePath = L"/releases/Quorvane/8.1.0/" + d.expectedDigest + L".7z";
    d.releaseUrl = L"https://" + d.releaseHost + d.releasePath;
    d.userAgent = L"Quorvane-Setup/8.1.0";
    return d;
}

ReleaseDescriptor& descriptor() {
    static ReleaseDescriptor instance = makeReleaseDescriptor(
        kBuildSettings.releaseHost, kBuildSettings.expectedDigest, kBuildSettings.expectedSize);
    return instance;
}

}  // namespace quorvane

/*
 * Copies the build settings into one descriptor, built on the first call and then shared by the
 * whole process.
 */
#include "common/release_descriptor.h"

#include "common/build_settings.h"

namespace quorvane {

ReleaseDescriptor makeReleaseDescriptor(const BuildSettings& settings) {
    ReleaseDescriptor d;
    d.releaseUrl = settings.releaseUrl;
    d.releaseHost = settings.releaseHost;
    d.releasePath = settings.releasePath;
    d.userAgent = std::wstring(L"Quorvane-Setup/") + settings.productVersion;
    d.expectedDigest = settings.expectedDigest;
    d.expectedSize = settings.expectedSize;
    return d;
}

ReleaseDescriptor& descriptor() {
    // The reference handed out is mutable, so a change through it reaches every later caller.
    static ReleaseDescriptor instance = makeReleaseDescriptor(kBuildSettings);
    return instance;
}

}  // namespace quorvane

#pragma once

#include <cstdint>
#include <string>

namespace quorvane {

// The build settings of the one payload, and what follows from them.
struct ReleaseDescriptor {
    std::wstring releaseUrl;  // "https://" releaseHost releasePath
    std::wstring releaseHost;
    std::wstring releasePath;  // "/releases/Quorvane/" version "/" expectedDigest ".7z"
    std::wstring userAgent;    // "Quorvane-Setup/" version
    std::wstring expectedDigest;
    std::uint64_t expectedSize = 0;
};

// The descriptor for a product version, host, digest and size, with every derived field filled in.
ReleaseDescriptor makeReleaseDescriptor(const std::wstring& productVersion,
                                        std::wstring releaseHost, std::wstring expectedDigest,
                                        std::uint64_t expectedSize);

// The process-wide descriptor, made from the build settings on first use. Tests may replace it.
ReleaseDescriptor& descriptor();

}  // namespace quorvane

#pragma once

#include <cstdint>
#include <string>

namespace quorvane {

// The build settings of the one payload, and what follows from them.
struct ReleaseDescriptor {
    std::wstring releaseUrl;  // "https://" releaseHost releasePath
    std::wstring releaseHost;
    std::wstring releasePath;  // "/releases/Quorvane/8.1.0/" expectedDigest ".7z"
    std::wstring userAgent;
    std::wstring expectedDigest;
    std::uint64_t expectedSize = 0;
};

// The descriptor for a host, digest and size, with every derived field filled in.
ReleaseDescriptor makeReleaseDescriptor(std::wstring releaseHost, std::wstring expectedDigest,
                                        std::uint64_t expectedSize);

// The process-wide descriptor, made from the build settings on first use. Tests may replace it.
ReleaseDescriptor& descriptor();

}  // namespace quorvane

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

struct BuildSettings;

// The descriptor of the release `settings` were generated for: the address as the configure
// step wrote it, the user agent naming the settings' version.
ReleaseDescriptor makeReleaseDescriptor(const BuildSettings& settings);

// The process-wide descriptor, made from the build settings on first use. Tests may replace it.
ReleaseDescriptor& descriptor();

}  // namespace quorvane

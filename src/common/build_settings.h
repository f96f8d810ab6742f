#pragma once

#include <cstdint>

namespace quorvane {

// The payload's build settings, generated from the CMake cache variables into a library of their
// own, so that one code base links into executables for different payloads.
struct BuildSettings {
    const wchar_t* releaseHost;
    const wchar_t* expectedDigest;  // 64 lowercase hexadecimal digits
    std::uint64_t expectedSize;
    const wchar_t* productVersion;  // three numbers, e.g. "8.1.0"
    // The payload's address as the configure step spelled it, for the program's file properties,
    // the samples and the tests alike: "/releases/Quorvane/" version "/" digest ".7z", and that
    // path on "https://" releaseHost.
    const wchar_t* releasePath;
    const wchar_t* releaseUrl;
    // Empty in every release build. Only test builds that run under Wine name Wine's user here:
    // one more owner and trustee that the cache directory check accepts.
    const wchar_t* wineTestOnlyTrustedSid;
    // False in every release build. Only test builds that run under Wine set it: Wine refuses
    // WINHTTP_OPTION_DISABLE_GLOBAL_POOLING with 12009, and this takes exactly that refusal as
    // accepted, so that the segmented engine runs on Wine's WinHTTP instead of giving way to the
    // single stream.
    bool wineTestOnlyAcceptRefusedPooling;
};

extern const BuildSettings kBuildSettings;

}  // namespace quorvane

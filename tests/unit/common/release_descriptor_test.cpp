#include "common/release_descriptor.h"

#include <gtest/gtest.h>

#include <string>

#include "common/build_settings.h"

namespace quorvane {
namespace {

// The version is written once, in the project; the address and the user agent of every request
// carry it as the release host and the setup program's authors know it.
TEST(ReleaseDescriptorTest, TheBuildsVersionNamesThePathAndTheUserAgent) {
    const ReleaseDescriptor d = makeReleaseDescriptor(kBuildSettings);
    const std::wstring digest = kBuildSettings.expectedDigest;
    struct Case {
        const char* field;
        std::wstring actual;
        std::wstring expected;
    };
    const Case cases[] = {
        {"version", kBuildSettings.productVersion, L"8.1.0"},
        {"path", d.releasePath, L"/releases/Quorvane/8.1.0/" + digest + L".7z"},
        {"url", d.releaseUrl,
         L"https://" + std::wstring(kBuildSettings.releaseHost) + L"/releases/Quorvane/8.1.0/" +
             digest + L".7z"},
        {"user agent", d.userAgent, L"Quorvane-Setup/8.1.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(c.actual, c.expected);
    }
    EXPECT_EQ(digest.size(), 64u);
    EXPECT_EQ(digest.find_first_not_of(L"0123456789abcdef"), std::wstring::npos);
}

}  // namespace
}  // namespace quorvane

/*
 * Checks that the URL policy accepts the descriptor's release URL character for character and
 * refuses near variants of it. Most variants are assembled from the descriptor's own host and path
 * with one part changed, so a refusal can be traced to that part. Each goes through check, which
 * turns the outcome into a code that the table compares.
 */
#include "http/url_policy.h"

#include <gtest/gtest.h>

#include "common/failure.h"
#include "platform/win32.h"
#include "support/failure_of.h"
#include "support/process_state.h"

namespace quorvane {
namespace {

class UrlPolicyTest : public test::ProcessStateTest {};

// The failure code checkReleaseUrl raises for `url`, 0 when it passes.
std::uint32_t check(const std::wstring& url) {
    return test::finalFailureCode(FailureKind::Configuration,
                                  [&] { checkReleaseUrl(url, descriptor()); });
}

TEST_F(UrlPolicyTest, AcceptsExactlyTheReleaseUrl) {
    const ReleaseDescriptor& d = descriptor();
    const std::wstring path = d.releasePath;
    std::wstring upperHost = d.releaseHost;
    for (auto& c : upperHost) {
        c = static_cast<wchar_t>(std::towupper(c));
    }
    std::wstring pathWithOtherCase = path;
    // The search starts at the last slash, so the letter changed lies in the final path segment.
    // Without a letter from a to f there, no variant could be built, hence the assertion before
    // the index is used.
    const auto digit = pathWithOtherCase.find_first_of(L"abcdef", path.rfind(L'/'));
    ASSERT_NE(digit, std::wstring::npos);
    pathWithOtherCase[digit] = static_cast<wchar_t>(std::towupper(pathWithOtherCase[digit]));

    // Texts without a scheme, the empty one included, give ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
    // those with a scheme that differ elsewhere give ERROR_INVALID_PARAMETER. Spellings that URL
    // rules treat as equivalent, such as a host in capitals or an explicit port 443, are refused
    // as well.
    struct Case {
        const char* name;
        std::wstring url;
        std::uint32_t code;
    } cases[] = {
        {"release URL", d.releaseUrl, 0},
        {"host in capitals", L"https://" + upperHost + path, ERROR_INVALID_PARAMETER},
        {"port 443 written out", L"https://" + d.releaseHost + L":443" + path,
         ERROR_INVALID_PARAMETER},
        {"other port", L"https://" + d.releaseHost + L":8443" + path, ERROR_INVALID_PARAMETER},
        {"plain http", L"http://" + d.releaseHost + path, ERROR_INVALID_PARAMETER},
        {"user name", L"https://u@" + d.releaseHost + path, ERROR_INVALID_PARAMETER},
        {"password", L"https://u:p@" + d.releaseHost + path, ERROR_INVALID_PARAMETER},
        {"query", d.releaseUrl + L"?x=1", ERROR_INVALID_PARAMETER},
        {"fragment", d.releaseUrl + L"#x", ERROR_INVALID_PARAMETER},
        {"digest digit in capitals", L"https://" + d.releaseHost + pathWithOtherCase,
         ERROR_INVALID_PARAMETER},
        {"trailing slash", d.releaseUrl + L"/", ERROR_INVALID_PARAMETER},
        {"trailing character", d.releaseUrl + L"x", ERROR_INVALID_PARAMETER},
        {"other host", L"https://other.test" + path, ERROR_INVALID_PARAMETER},
        {"empty", L"", ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
        {"no scheme", d.releaseHost + path, ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check(c.url), c.code);
        EXPECT_EQ(check(c.url), c.code) << "a second call gives the same answer";
    }
}

}  // namespace
}  // namespace quorvane

#include <gtest/gtest.h>

#include "platform/unique_handle.h"
#include "platform/win32.h"
#include "wine_detection.h"

namespace quorvane::test {
namespace {

// Wine refuses WINHTTP_OPTION_DISABLE_GLOBAL_POOLING with ERROR_WINHTTP_INVALID_OPTION (12009),
// so under Wine the release builds' segmented engine gives way to the single stream (the Wine
// rows run it on a test-only build that takes this one refusal as accepted). This probe records
// the gap, so that a Wine that closes it is noticed; on Windows, and against our layer, a
// session takes the option.
TEST(WinHttpWineGapProbe, SessionTakesDisableGlobalPooling) {
    const WinHttpHandle session(::WinHttpOpen(L"quorvane-probe", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                              WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    ASSERT_TRUE(session.valid()) << ::GetLastError();
    DWORD disable = 1;
    const BOOL taken = ::WinHttpSetOption(session.get(), WINHTTP_OPTION_DISABLE_GLOBAL_POOLING,
                                          &disable, sizeof disable);
    const DWORD error = taken ? 0 : ::GetLastError();
    if (runningUnderWine()) {
        EXPECT_FALSE(taken)
            << "Wine now takes WINHTTP_OPTION_DISABLE_GLOBAL_POOLING as Windows does: the gap is "
               "closed; runs under Wine then use the segmented engine, and what expects the "
               "single-stream fallback under Wine, the test-only build setting "
               "WINE_TEST_ONLY_ACCEPT_REFUSED_POOLING and this probe's Wine branch can go";
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_WINHTTP_INVALID_OPTION));
        return;
    }
    EXPECT_TRUE(taken) << error;
}

}  // namespace
}  // namespace quorvane::test

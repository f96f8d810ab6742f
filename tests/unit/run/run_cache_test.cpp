#include "run/run_cache.h"

#include <gtest/gtest.h>

#include <string>

#include "common/download_context.h"
#include "support/failure_of.h"
#include "support/test_machine.h"

namespace quorvane {
namespace {

constexpr wchar_t kDigest[] = L"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
constexpr wchar_t kCacheDir[] =
    L"C:"
    L"\\ProgramData\\Quorvane\\InstallerCache\\9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d"
    L"6c15b0f00a08";
constexpr wchar_t kStatusPath[] =
    L"C:"
    L"\\ProgramData\\Quorvane\\InstallerCache\\9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d"
    L"6c15b0f00a08\\status.txt";

class RunCacheTest : public test::MachineTest {
  protected:
    RunCacheTest() { useRelease(kDigest, descriptor().expectedSize); }
};

// Both modes hand the layout over here: a download's status path is checked before the context
// takes anything, and a cleanup, which names none, is not asked for one.
TEST_F(RunCacheTest, TheContextTakesTheLayoutOnlyWhenTheModesChecksPass) {
    struct Case {
        const char* name;
        RunMode mode;
        std::wstring statusArg;
        std::string outcome;  // as test::describe gives it
    };
    const Case cases[] = {
        {.name = "a download naming its own status file",
         .mode = RunMode::Download,
         .statusArg = kStatusPath,
         .outcome = "none"},
        {.name = "a download naming another file of its cache directory",
         .mode = RunMode::Download,
         .statusArg = std::wstring(kCacheDir) + L"\\payload.7z",
         .outcome = "5/161/final"},
        // Not skipped for want of a path: an empty one has no full path (123).
        {.name = "a download naming no status file",
         .mode = RunMode::Download,
         .statusArg = L"",
         .outcome = "5/123/final"},
        {.name = "a cleanup, which names none",
         .mode = RunMode::Cleanup,
         .statusArg = L"",
         .outcome = "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadContext& ctx = context();
        ctx = DownloadContext{};
        ctx.cacheDir = kCacheDir;
        ctx.statusPath = c.statusArg;
        EXPECT_EQ(test::describe(test::failureOf([&] { layOutRunCache(ctx, c.mode); })), c.outcome);
        const bool taken = c.outcome == "none";
        EXPECT_EQ(ctx.paths.cacheDir, taken ? kCacheDir : L"");
        EXPECT_EQ(ctx.paths.statusPath, taken ? kStatusPath : L"");
        EXPECT_EQ(ctx.cacheDirHandle.valid(), taken);
    }
}

}  // namespace
}  // namespace quorvane

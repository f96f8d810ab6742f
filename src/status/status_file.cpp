#include "status/status_file.h"

#include <cinttypes>
#include <cstdio>

#include "cache/file_primitives.h"
#include "common/download_context.h"
#include "common/failure.h"
#include "common/release_descriptor.h"

namespace quorvane {

namespace {

constexpr std::uint64_t kThrottleMs = 250;
constexpr int kMoveTries = 6;
constexpr DWORD kMoveRetryDelayMs = 20;

void updateRate(DownloadContext& ctx, std::uint64_t now) {
    if (now > ctx.speedBaseTick && ctx.bytesDone >= ctx.speedBaseBytes) {
        ctx.speedBytesPerSec = (ctx.bytesDone - ctx.speedBaseBytes) * 1000 / (now - ctx.speedBaseTick);
    }
}

// A reader that holds "status.txt" open without delete sharing blocks the rename for a moment;
// tolerate that for a few tries before giving up.
void replaceStatusFile(const std::wstring& temporaryPath, const std::wstring& statusPath) {
    for (int attempt = 1;; ++attempt) {
        if (::MoveFileExW(temporaryPath.c_str(), statusPath.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return;
        }
        const DWORD error = ::GetLastError();
        const bool transient = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED;
        if (!transient || attempt == kMoveTries) {
            throwFailure(FailureKind::FileSystem, error, false);
        }
        ::Sleep(kMoveRetryDelayMs);
    }
}

}  // namespace

std::string formatStatusRecord(std::string_view phase, std::uint64_t bytesDone,
                               std::uint64_t total, std::uint64_t bytesPerSecond,
                               std::int32_t attempt, std::uint32_t code) {
    char buffer[512];
    const int length = std::snprintf(
        buffer, sizeof buffer, "FAC_PROGRESS|%.*s|%" PRIu64 "|%" PRIu64 "|%" PRIu64 "|%" PRId32 "|%" PRIu32 "\n",
        static_cast<int>(phase.size()), phase.data(), bytesDone, total, bytesPerSecond, attempt, code);
    // The phase words are short, so the record always fits; a cut record would be worse than
    // none, so keep only whole ones.
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof buffer) {
        return {};
    }
    return std::string(buffer, static_cast<std::size_t>(length));
}

void writeStatus(std::string_view phase, std::uint32_t code, bool force) {
    DownloadContext& ctx = context();
    const std::uint64_t now = ::GetTickCount64();
    if (!force && now - ctx.lastStatusTick < kThrottleMs) {
        return;
    }
    ctx.lastStatusTick = now;
    updateRate(ctx, now);
    const std::string record = formatStatusRecord(phase, ctx.bytesDone, descriptor().expectedSize,
                                                  ctx.speedBytesPerSec, ctx.attempt, code);
    std::fwrite(record.data(), 1, record.size(), stdout);
    std::fflush(stdout);

    const std::wstring temporaryPath = joinPath(ctx.cacheDir, L"status.tmp");
    writeWholeFile(temporaryPath, record);
    if (::GetFileAttributesW(ctx.statusPath.c_str()) != INVALID_FILE_ATTRIBUTES) {
        checkPlainFile(ctx.statusPath);
    }
    replaceStatusFile(temporaryPath, ctx.statusPath);
}

}  // namespace quorvane

#include "status/status_file.h"

#include <string>

#include "cache/cache_names.h"
#include "cache/file_io.h"
#include "common/download_context.h"
#include "common/failure.h"
#include "common/release_descriptor.h"
#include "status/stream_writer.h"

namespace quorvane {

namespace {

constexpr std::uint64_t kThrottleMs = 250;
constexpr int kMoveTries = 6;
constexpr DWORD kMoveRetryDelayMs = 20;

void updateRate(DownloadContext& ctx, std::uint64_t now) {
    if (now > ctx.speedBaseTick && ctx.bytesDone >= ctx.speedBaseBytes) {
        ctx.speedBytesPerSec =
            (ctx.bytesDone - ctx.speedBaseBytes) * 1000 / (now - ctx.speedBaseTick);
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
            throwFailure(FailureKind::FileSystem, error, false, L"the status file " + statusPath,
                         transient ? L"a reader held it open without delete sharing, so it could "
                                     L"not be replaced"
                                   : std::wstring());
        }
        ::Sleep(kMoveRetryDelayMs);
    }
}

}  // namespace

void startRateWindow(std::uint64_t present) {
    DownloadContext& ctx = context();
    ctx.bytesDone = present;
    ctx.speedBaseBytes = present;
    ctx.speedBaseTick = ::GetTickCount64();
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
    standardOutput().offer(record);

    const std::wstring temporaryPath = joinPath(ctx.cacheDir, kStatusTemporaryName);
    writeWholeFile(temporaryPath, record);
    if (nameExists(ctx.statusPath)) {
        checkPlainFile(ctx.statusPath);
    }
    replaceStatusFile(temporaryPath, ctx.statusPath);
}

}  // namespace quorvane

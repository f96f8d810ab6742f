/*
 * Computes the transfer rate and publishes progress records to standard output and to the status
 * file. startRateWindow fixes the base point of bytes and time, and a writeStatus call that gets
 * past the throttle derives the average rate since that base. The file is written under a
 * temporary name and then moved over the old one.
 */
#include "status/status_file.h"

#include <string>

#include "cache/file_io.h"
#include "common/failure.h"
#include "status/stream_writer.h"

namespace quorvane {

namespace {

constexpr std::uint64_t kThrottleMs = 250;
// Six tries have five pauses of 20 ms between them, so a blocking reader delays the caller by
// about 100 ms.
constexpr int kMoveTries = 6;
constexpr DWORD kMoveRetryDelayMs = 20;

void updateRate(RunProgress& progress, std::uint64_t now) {
    // Guards against division by zero and unsigned underflow; otherwise the former rate stays.
    // Example: 5000000 bytes in 2000 ms give 2500000 per second.
    if (now > progress.speedBaseTick && progress.bytesDone >= progress.speedBaseBytes) {
        progress.speedBytesPerSec =
            (progress.bytesDone - progress.speedBaseBytes) * 1000 / (now - progress.speedBaseTick);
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

void startRateWindow(RunProgress& progress, std::uint64_t present) {
    progress.bytesDone = present;
    progress.speedBaseBytes = present;
    progress.speedBaseTick = ::GetTickCount64();
}

void writeStatus(StatusRecords& records, std::string_view phase, std::uint32_t code, bool force) {
    RunProgress& progress = records.progress;
    const std::uint64_t now = ::GetTickCount64();
    if (!force && now - progress.lastStatusTick < kThrottleMs) {
        return;
    }
    // Set before any output, so a record whose file write fails still counts for the throttle.
    progress.lastStatusTick = now;
    updateRate(progress, now);
    const std::string record =
        formatStatusRecord(phase, progress.bytesDone, records.expectedSize,
                           progress.speedBytesPerSec, progress.attempt, code);
    standardOutput().offer(record);

    const CachePaths& paths = records.paths;
    writeWholeFile(paths.statusTemporaryPath, record);
    // The first record in a directory finds no earlier file to check.
    if (nameExists(paths.statusPath)) {
        checkPlainFile(paths.statusPath);
    }
    replaceStatusFile(paths.statusTemporaryPath, paths.statusPath);
}

}  // namespace quorvane

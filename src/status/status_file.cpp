/*
 * Turns a run's progress into one status record and sends it two ways: to standard output, then to
 * a file. The file is written whole under a temporary name and renamed over the status path. The
 * tick of the last record, kept in the writer, throttles unforced calls.
 */
#include "status/status_file.h"

#include <string>

#include "cache/file_io.h"
#include "common/failure.h"
#include "status/stream_writer.h"

namespace quorvane {

namespace {

constexpr std::uint64_t kThrottleMs = 250;
constexpr int kMoveTries = 6;
constexpr DWORD kMoveRetryDelayMs = 20;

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
        // Six tries mean at most five sleeps of 20 ms, so a held file delays the caller by about
        // 100 ms before the failure; any other error throws at once.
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

void StatusWriter::write(RunProgress& progress, std::uint64_t expectedSize, std::string_view phase,
                         std::uint32_t code, bool force) {
    const std::uint64_t now = ::GetTickCount64();
    if (!force && now - lastRecordTick_ < kThrottleMs) {
        return;
    }
    // Set before the file steps, so a record whose file could not be replaced still counts for the
    // throttle.
    lastRecordTick_ = now;
    const std::string record =
        formatStatusRecord(phase, progress.bytesDone(), expectedSize, progress.measureRate(now),
                           progress.attempt(), code);
    standardOutput().offer(record);

    writeWholeFile(temporaryPath_, record);
    if (nameExists(statusPath_)) {
        checkPlainFile(statusPath_);
    }
    replaceStatusFile(temporaryPath_, statusPath_);
}

}  // namespace quorvane

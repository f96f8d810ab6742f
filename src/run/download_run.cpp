#include "run/download_run.h"

#include "cache/cache_layout.h"
#include "cache/file_io.h"
#include "common/cancellation.h"
#include "common/download_context.h"
#include "common/failure.h"
#include "common/release_descriptor.h"
#include "download/segment_files.h"
#include "download/segmented_download.h"
#include "download/single_stream.h"
#include "run/command_line.h"
#include "run/download_lock.h"
#include "status/status_file.h"
#include "verify/file_digest.h"
#include "verify/publication.h"

namespace quorvane {

namespace {

constexpr std::uint64_t kSegmentedThreshold = 8 * 1024 * 1024;
constexpr std::int32_t kMaxAttempts = 3;
constexpr DWORD kRetryStepMs = 100;

void openCancelEvent() {
    DownloadContext& ctx = context();
    ctx.cancelEvent.reset(::OpenEventW(SYNCHRONIZE, FALSE, ctx.cancelEventName.c_str()));
    if (!ctx.cancelEvent.valid()) {
        const DWORD error = ::GetLastError();
        std::wstring reason;
        if (error == ERROR_FILE_NOT_FOUND) {
            reason =
                L"it does not exist; the setup program creates it before the start and "
                L"keeps it until the program has ended";
        } else if (error == ERROR_ACCESS_DENIED) {
            reason =
                L"access to it is denied; run the program as SYSTEM or as an elevated "
                L"administrator";
        }
        throwFailure(FailureKind::FileSystem, error, false, L"the event " + ctx.cancelEventName,
                     std::move(reason));
    }
}

void reportVerifying() {
    context().bytesDone = descriptor().expectedSize;
    writeStatus(kPhaseVerifying, 0, true);
}

// Verifies a candidate and publishes it as "payload.7z" when it is the genuine payload. Never
// replaces: the run removed any unaccepted "payload.7z" before, so an existing one was put there
// by someone else meanwhile.
bool verifyAndPublish(const std::wstring& path) {
    reportVerifying();
    if (!publishIfGenuine(path)) {
        return false;
    }
    writeStatus(kPhaseComplete, 0, true);
    return true;
}

void discardDownload() {
    deleteIfPresent(context().partPath);
    deleteIfPresent(context().validatorPath);
    removeSegmentFiles();
}

// Returns true when an earlier result verified and is now published.
bool reuseEarlierResult() {
    DownloadContext& ctx = context();
    const std::uint64_t expectedSize = descriptor().expectedSize;
    if (nameExists(ctx.archivePath)) {
        startRateWindow(expectedSize);
        reportVerifying();
        if (isExpectedDigest(fileDigest(ctx.archivePath))) {
            writeStatus(kPhaseComplete, 0, true);
            return true;
        }
        deleteIfPresent(ctx.archivePath);
        startRateWindow(0);
    }
    if (nameExists(ctx.binPath)) {
        startRateWindow(expectedSize);
        if (verifyAndPublish(ctx.binPath)) {
            return true;
        }
        deleteIfPresent(ctx.binPath);
        startRateWindow(0);
    }
    if (nameExists(ctx.partPath)) {
        const FileHandle part =
            safeOpen(ctx.partPath, GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ);
        startRateWindow(fileSize(part.get()));
    }
    if (ctx.bytesDone == expectedSize) {
        if (verifyAndPublish(ctx.partPath)) {
            return true;
        }
        discardDownload();
        startRateWindow(0);
    }
    return false;
}

// A non-empty partial file with a stored validator belongs to the single stream.
bool singleStreamPending() {
    const DownloadContext& ctx = context();
    if (!nameExists(ctx.partPath)) {
        return false;
    }
    const FileHandle part = safeOpen(ctx.partPath, GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ);
    return fileSize(part.get()) > 0 && !readSmallText(ctx.validatorPath).empty();
}

void runAttempt() {
    if (descriptor().expectedSize >= kSegmentedThreshold && !singleStreamPending() &&
        downloadSegmented()) {
        return;
    }
    downloadSingleStream();
}

void waitBeforeRetry(std::int32_t failedAttempt) {
    for (std::int32_t step = 0; step < failedAttempt * 10; ++step) {
        checkCancelled();
        ::Sleep(kRetryStepMs);
    }
}

void runAttempts() {
    DownloadContext& ctx = context();
    for (ctx.attempt = 1;; ++ctx.attempt) {
        try {
            runAttempt();
            return;
        } catch (const Failure& failure) {
            if (failure.kind == FailureKind::Cancelled || !failure.retryable ||
                ctx.attempt == kMaxAttempts) {
                throw;
            }
            writeStatus("retrying", failure.code, true);
            waitBeforeRetry(ctx.attempt);
        }
    }
}

void downloadVerifyPublish() {
    DownloadContext& ctx = context();
    startRateWindow(0);
    if (reuseEarlierResult()) {
        return;
    }
    runAttempts();
    // Verification lies outside the attempt loop: a wrong digest is never retried.
    if (verifyAndPublish(ctx.partPath)) {
        return;
    }
    discardDownload();
    throwFailure(
        FailureKind::Verification, ERROR_CRC, false, L"the downloaded payload",
        L"its SHA-256 is not " + descriptor().expectedDigest + L"; the download was deleted");
}

// The last record of a run that fails after the lock is held; a failure to write it must not
// hide the failure that ended the run.
void writeTerminalRecord(std::string_view phase, std::uint32_t code) {
    try {
        writeStatus(phase, code, true);
    } catch (...) {
    }
}

}  // namespace

int runDownload(int argc, const wchar_t* const* argv) {
    DownloadContext& ctx = context();
    parseDownloadOptions(argc, argv);
    openCancelEvent();
    prepareCacheLayout();
    ctx.lockHandle = openDownloadLock();
    try {
        downloadVerifyPublish();
    } catch (const Failure& failure) {
        writeTerminalRecord(failure.kind == FailureKind::Cancelled ? kPhaseCancelled : kPhaseError,
                            failure.code);
        throw;
    } catch (...) {
        writeTerminalRecord(kPhaseError, ERROR_UNHANDLED_EXCEPTION);
        throw;
    }
    return 0;
}

}  // namespace quorvane

#include "run/download_run.h"

#include <optional>

#include "cache/cache_layout.h"
#include "cache/file_io.h"
#include "common/cancellation.h"
#include "common/download_context.h"
#include "common/failure.h"
#include "common/release_descriptor.h"
#include "download/segment_files.h"
#include "download/segmented_download.h"
#include "download/single_stream.h"
#include "download/transfer.h"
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

void reportVerifying(const Transfer& transfer) {
    transfer.status.progress.bytesDone = transfer.release.expectedSize;
    writeStatus(transfer.status, kPhaseVerifying, 0, true);
}

// Verifies a candidate (a cache file by its path, or the merged file hashed as it was written)
// and publishes it as "payload.7z" when it is the genuine payload. Never replaces: the run
// removed any unaccepted "payload.7z" before, so an existing one was put there by someone else
// meanwhile.
template <typename Candidate>
Publication verifyAndPublish(const Transfer& transfer, const Candidate& candidate) {
    reportVerifying(transfer);
    Publication publication =
        publishIfGenuine(candidate, transfer.paths.archivePath, transfer.release);
    if (publication.published) {
        writeStatus(transfer.status, kPhaseComplete, 0, true);
    }
    return publication;
}

void discardDownload(const CachePaths& paths) {
    deleteIfPresent(paths.partPath);
    deleteIfPresent(paths.validatorPath);
    removeSegmentFiles(paths);
}

// Returns true when an earlier result verified and is now published.
bool reuseEarlierResult(const Transfer& transfer) {
    const CachePaths& paths = transfer.paths;
    const ReleaseDescriptor& release = transfer.release;
    RunProgress& progress = transfer.status.progress;
    if (nameExists(paths.archivePath)) {
        startRateWindow(progress, release.expectedSize);
        reportVerifying(transfer);
        if (isExpectedDigest(fileDigest(paths.archivePath, release.expectedSize),
                             release.expectedDigest)) {
            writeStatus(transfer.status, kPhaseComplete, 0, true);
            return true;
        }
        deleteIfPresent(paths.archivePath);
        startRateWindow(progress, 0);
    }
    if (nameExists(paths.binPath)) {
        startRateWindow(progress, release.expectedSize);
        if (verifyAndPublish(transfer, paths.binPath).published) {
            return true;
        }
        deleteIfPresent(paths.binPath);
        startRateWindow(progress, 0);
    }
    if (nameExists(paths.partPath)) {
        const FileHandle part =
            safeOpen(paths.partPath, GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ);
        startRateWindow(progress, fileSize(part.get()));
    }
    if (progress.bytesDone == release.expectedSize) {
        if (verifyAndPublish(transfer, paths.partPath).published) {
            return true;
        }
        discardDownload(paths);
        startRateWindow(progress, 0);
    }
    return false;
}

// A non-empty partial file with a stored validator belongs to the single stream.
bool singleStreamPending(const CachePaths& paths) {
    if (!nameExists(paths.partPath)) {
        return false;
    }
    const FileHandle part = safeOpen(paths.partPath, GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ);
    return fileSize(part.get()) > 0 && !readSmallText(paths.validatorPath).empty();
}

// The segmented engine hands over its merged file, open and already hashed; the single stream's
// payload.part is hashed by its verification.
std::optional<HashedFile> runAttempt(const Transfer& transfer) {
    if (transfer.release.expectedSize >= kSegmentedThreshold &&
        !singleStreamPending(transfer.paths)) {
        std::optional<HashedFile> merged = downloadSegmented(transfer);
        if (merged) {
            return merged;
        }
    }
    downloadSingleStream(transfer);
    return std::nullopt;
}

void waitBeforeRetry(std::int32_t failedAttempt) {
    for (std::int32_t step = 0; step < failedAttempt * 10; ++step) {
        checkCancelled();
        ::Sleep(kRetryStepMs);
    }
}

std::optional<HashedFile> runAttempts(const Transfer& transfer) {
    std::int32_t& attempt = transfer.status.progress.attempt;
    for (attempt = 1;; ++attempt) {
        try {
            return runAttempt(transfer);
        } catch (const Failure& failure) {
            if (failure.kind == FailureKind::Cancelled || !failure.retryable ||
                attempt == kMaxAttempts) {
                throw;
            }
            writeStatus(transfer.status, "retrying", failure.code, true);
            waitBeforeRetry(attempt);
        }
    }
}

void downloadVerifyPublish(const Transfer& transfer) {
    startRateWindow(transfer.status.progress, 0);
    if (reuseEarlierResult(transfer)) {
        return;
    }
    std::optional<HashedFile> merged = runAttempts(transfer);
    // Verification lies outside the attempt loop: a wrong digest is never retried.
    const Publication publication = merged ? verifyAndPublish(transfer, *merged)
                                           : verifyAndPublish(transfer, transfer.paths.partPath);
    if (publication.published) {
        return;
    }
    // Closed first: the file is deleted by name.
    merged.reset();
    discardDownload(transfer.paths);
    // The bytes are gone; the digest that arrived is what is left to tell the host's file apart.
    const std::wstring why =
        publication.digest.empty()
            ? L"its size is not " + std::to_wstring(transfer.release.expectedSize) + L" bytes"
            : L"its SHA-256 is " + publication.digest + L", not " + transfer.release.expectedDigest;
    throwFailure(FailureKind::Verification, ERROR_CRC, false, L"the downloaded payload",
                 why + L"; the download was deleted");
}

// The last record of a run that fails after the lock is held; a failure to write it must not
// hide the failure that ended the run.
void writeTerminalRecord(StatusRecords& status, std::string_view phase, std::uint32_t code) {
    try {
        writeStatus(status, phase, code, true);
    } catch (...) {
    }
}

}  // namespace

int runDownload(int argc, const wchar_t* const* argv) {
    DownloadContext& ctx = context();
    const ReleaseDescriptor& release = descriptor();
    parseDownloadOptions(argc, argv);
    openCancelEvent();
    CacheLayout layout = prepareCacheLayout(ctx.cacheDir, release.expectedDigest);
    ctx.paths = std::move(layout.paths);
    ctx.cacheDirHandle = std::move(layout.directory);
    checkStatusPath(ctx.statusPath, ctx.paths);
    ctx.lockHandle = openDownloadLock(ctx.paths);
    StatusRecords status{ctx.progress, ctx.paths, release.expectedSize};
    const Transfer transfer{release, ctx.paths, status};
    try {
        downloadVerifyPublish(transfer);
    } catch (const Failure& failure) {
        writeTerminalRecord(status,
                            failure.kind == FailureKind::Cancelled ? kPhaseCancelled : kPhaseError,
                            failure.code);
        throw;
    } catch (...) {
        writeTerminalRecord(status, kPhaseError, ERROR_UNHANDLED_EXCEPTION);
        throw;
    }
    return 0;
}

}  // namespace quorvane

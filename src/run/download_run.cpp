#include "run/download_run.h"

#include <optional>

#include "cache/file_io.h"
#include "common/cancellation.h"
#include "common/download_context.h"
#include "common/failure.h"
#include "common/release_descriptor.h"
#include "download/download_job.h"
#include "download/segment_files.h"
#include "download/segmented_download.h"
#include "download/single_stream.h"
#include "run/command_line.h"
#include "run/download_lock.h"
#include "run/run_cache.h"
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
        // For other codes the reason stays empty, and failureLine then words it from the code.
        throwFailure(FailureKind::FileSystem, error, false, L"the event " + ctx.cancelEventName,
                     std::move(reason));
    }
}

void reportVerifying(const DownloadJob& job) {
    job.progress.advanceTo(job.release.expectedSize);
    job.report(kPhaseVerifying, 0, true);
}

// Verifies a candidate (a cache file by its path, or the merged file hashed as it was written)
// and publishes it as "payload.7z" when it is the genuine payload. Never replaces: the run
// removed any unaccepted "payload.7z" before, so an existing one was put there by someone else
// meanwhile.
template <typename Candidate>
Publication verifyAndPublish(const DownloadJob& job, const Candidate& candidate) {
    reportVerifying(job);
    Publication publication = publishIfGenuine(candidate, job.paths.archivePath, job.release);
    if (publication.published) {
        job.report(kPhaseComplete, 0, true);
    }
    return publication;
}

// The validator must go with the partial file: left behind, it would make singleStreamPending
// claim the next non-empty partial file for the single stream.
void discardDownload(const CachePaths& paths) {
    deleteIfPresent(paths.partPath);
    deleteIfPresent(paths.validatorPath);
    removeSegmentFiles(paths);
}

// Returns true when an earlier result verified and is now published.
bool reuseEarlierResult(const DownloadJob& job) {
    const CachePaths& paths = job.paths;
    const ReleaseDescriptor& release = job.release;
    RunProgress& progress = job.progress;
    if (nameExists(paths.archivePath)) {
        progress.restartAt(release.expectedSize);
        reportVerifying(job);
        if (isExpectedDigest(fileDigest(paths.archivePath, release.expectedSize),
                             release.expectedDigest)) {
            job.report(kPhaseComplete, 0, true);
            return true;
        }
        deleteIfPresent(paths.archivePath);
        progress.restartAt(0);
    }
    if (nameExists(paths.binPath)) {
        progress.restartAt(release.expectedSize);
        if (verifyAndPublish(job, paths.binPath).published) {
            return true;
        }
        deleteIfPresent(paths.binPath);
        progress.restartAt(0);
    }
    std::uint64_t present = 0;
    if (nameExists(paths.partPath)) {
        const FileHandle part =
            safeOpen(paths.partPath, GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ);
        present = fileSize(part.get());
        progress.restartAt(present);
    }
    if (present == release.expectedSize) {
        if (verifyAndPublish(job, paths.partPath).published) {
            return true;
        }
        discardDownload(paths);
        progress.restartAt(0);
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
std::optional<HashedFile> runAttempt(const DownloadJob& job) {
    if (job.release.expectedSize >= kSegmentedThreshold && !singleStreamPending(job.paths)) {
        std::optional<HashedFile> merged = downloadSegmented(job);
        if (merged) {
            return merged;
        }
    }
    downloadSingleStream(job);
    return std::nullopt;
}

// Waits one second longer after each failure: attempt 1 gives 10 steps of 100 ms, about 1 s, and
// attempt 2 about 2 s. The short steps let a cancel request end the wait early.
void waitBeforeRetry(std::int32_t failedAttempt) {
    for (std::int32_t step = 0; step < failedAttempt * 10; ++step) {
        checkCancelled();
        ::Sleep(kRetryStepMs);
    }
}

std::optional<HashedFile> runAttempts(const DownloadJob& job) {
    for (std::int32_t attempt = 1;; ++attempt) {
        job.progress.beginAttempt(attempt);
        try {
            return runAttempt(job);
        } catch (const Failure& failure) {
            if (failure.kind == FailureKind::Cancelled || !failure.retryable ||
                attempt == kMaxAttempts) {
                throw;
            }
            job.report("retrying", failure.code, true);
            waitBeforeRetry(attempt);
        }
    }
}

void downloadVerifyPublish(const DownloadJob& job) {
    job.progress.restartAt(0);
    if (reuseEarlierResult(job)) {
        return;
    }
    std::optional<HashedFile> merged = runAttempts(job);
    // Verification lies outside the attempt loop: a wrong digest is never retried.
    const Publication publication =
        merged ? verifyAndPublish(job, *merged) : verifyAndPublish(job, job.paths.partPath);
    if (publication.published) {
        return;
    }
    // Closed first: the file is deleted by name.
    merged.reset();
    discardDownload(job.paths);
    // The bytes are gone; the digest that arrived is what is left to tell the host's file apart.
    const std::wstring why =
        publication.digest.empty()
            ? L"its size is not " + std::to_wstring(job.release.expectedSize) + L" bytes"
            : L"its SHA-256 is " + publication.digest + L", not " + job.release.expectedDigest;
    throwFailure(FailureKind::Verification, ERROR_CRC, false, L"the downloaded payload",
                 why + L"; the download was deleted");
}

// The last record of a run that fails after the lock is held; a failure to write it must not
// hide the failure that ended the run.
void writeTerminalRecord(const DownloadJob& job, std::string_view phase, std::uint32_t code) {
    try {
        job.report(phase, code, true);
    } catch (...) {
    }
}

}  // namespace

int runDownload(int argc, const wchar_t* const* argv) {
    DownloadContext& ctx = context();
    const ReleaseDescriptor& release = descriptor();
    parseDownloadOptions(argc, argv);
    openCancelEvent();
    layOutRunCache(ctx, RunMode::Download);
    ctx.lockHandle = openDownloadLock(ctx.paths);
    StatusWriter status{ctx.paths};
    const DownloadJob job{release, ctx.paths, ctx.progress, status};
    try {
        downloadVerifyPublish(job);
    } catch (const Failure& failure) {
        writeTerminalRecord(job,
                            failure.kind == FailureKind::Cancelled ? kPhaseCancelled : kPhaseError,
                            failure.code);
        throw;
    } catch (...) {
        writeTerminalRecord(job, kPhaseError, ERROR_UNHANDLED_EXCEPTION);
        throw;
    }
    return 0;
}

}  // namespace quorvane

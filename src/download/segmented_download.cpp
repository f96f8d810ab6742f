#include "download/segmented_download.h"

#include <optional>
#include <thread>
#include <vector>

#include "cache/file_io.h"
#include "common/cancellation.h"
#include "common/failure.h"
#include "download/segment_files.h"
#include "http/exchange.h"
#include "http/http_text.h"
#include "http/url_policy.h"
#include "status/status_file.h"
#include "verify/file_digest.h"

namespace quorvane {

namespace {

constexpr DWORD kMonitorIntervalMs = 40;
constexpr DWORD kMergeBufferSize = 131072;

bool allFinished(const Segments& segments) {
    for (const SegmentState& segment : segments) {
        if (!segment.finished.load()) {
            return false;
        }
    }
    return true;
}

// The counters are read one after another while workers still add to them, so the sum can lag
// behind but cannot exceed the payload size.
std::uint64_t receivedSum(const Segments& segments) {
    std::uint64_t sum = 0;
    for (const SegmentState& segment : segments) {
        sum += segment.received.load();
    }
    return sum;
}

// Runs the four workers and reports their progress until all have ended. Whatever leaves early
// (a cancellation, a status-file failure, a thread that cannot be started) first stops and joins
// every worker already started, so none outlives this call.
void runWorkers(const DownloadJob& job, Segments& segments, const std::string& validator) {
    std::atomic<bool> stopFlag{false};
    std::vector<std::thread> workers;
    try {
        workers.reserve(segments.size());
        for (std::size_t i = 0; i < segments.size(); ++i) {
            workers.emplace_back(runSegmentWorker, std::cref(job.release), i,
                                 std::cref(job.paths.segmentPaths[i]), std::ref(segments[i]),
                                 std::cref(validator), std::ref(stopFlag));
        }
        for (;;) {
            checkCancelled();
            job.progress.advanceTo(receivedSum(segments));
            job.report(kPhaseDownloading, 0, false);
            if (allFinished(segments)) {
                break;
            }
            ::Sleep(kMonitorIntervalMs);
        }
    } catch (...) {
        stopFlag.exchange(true);
        for (std::thread& worker : workers) {
            worker.join();
        }
        throw;
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
}

// Joins the four segment files into payload.part and hashes each block as it is written there,
// so that after the download the payload is read once, not twice. The digest is that of the bytes
// payload.part holds: the file is emptied through a handle that shares only reading (no other
// writer exists or can appear), a block is hashed once all of it is written, in file order, and
// the size is checked through that handle at the end. The handle, with delete access for the
// rename and write access for the flush, goes on to the publication, which flushes and renames
// the very file it vouches for.
HashedFile mergeSegments(const DownloadJob& job, const Segments& segments) {
    FileHandle part = safeOpen(job.paths.partPath, GENERIC_READ | GENERIC_WRITE | DELETE,
                               OPEN_ALWAYS, FILE_SHARE_READ);
    truncateFile(part.get());
    Sha256 hash;
    std::vector<std::byte> buffer(kMergeBufferSize);
    std::uint64_t merged = 0;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const std::uint64_t length = segments[i].length();
        const std::wstring& segmentPath = job.paths.segmentPaths[i];
        FileHandle file = safeOpen(segmentPath, GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ);
        if (fileSize(file.get()) != length) {
            throwFailure(FailureKind::FileSystem, ERROR_INVALID_DATA, false, segmentPath,
                         L"its size is not the size of its range");
        }
        for (std::uint64_t copied = 0; copied < length;) {
            checkCancelled();
            const auto want =
                static_cast<DWORD>(std::min<std::uint64_t>(kMergeBufferSize, length - copied));
            const DWORD count = readBytes(file.get(), buffer.data(), want);
            if (count == 0) {
                throwFailure(FailureKind::FileSystem, ERROR_HANDLE_EOF, false, segmentPath,
                             L"it ended before its range was complete");
            }
            writeBytes(part.get(), buffer.data(), count, job.paths.partPath,
                       job.release.expectedSize - merged);
            hash.add(buffer.data(), count);
            copied += count;
            merged += count;
            job.report(kPhaseVerifying, 0, false);
        }
    }
    std::wstring digest =
        fileSize(part.get()) == job.release.expectedSize ? hash.finish() : std::wstring();
    return HashedFile{std::move(part), job.paths.partPath, std::move(digest)};
}

}  // namespace

// Local and verification failures, and a cancellation, outrank a host that cannot serve ranges;
// a network failure does not, since the single stream may still get through.
bool judgeSegments(const DownloadJob& job, const Segments& segments) {
    for (const SegmentState& segment : segments) {
        const FailureKind kind = segment.failure.kind;
        if (kind == FailureKind::Cancelled || kind == FailureKind::Verification ||
            kind == FailureKind::FileSystem) {
            throw segment.failure;
        }
    }
    for (const SegmentState& segment : segments) {
        if (segment.parallelUnavailable) {
            removeSegmentFiles(job.paths);
            job.progress.restartAt(0);
            return false;
        }
    }
    for (const SegmentState& segment : segments) {
        if (segment.failure.kind != FailureKind::None) {
            throw segment.failure;
        }
    }
    for (const SegmentState& segment : segments) {
        if (segment.received.load() != segment.length()) {
            throwFailure(FailureKind::Network, ERROR_HANDLE_EOF, true,
                         L"the release host " + job.release.releaseHost,
                         L"a segment ended before all of its bytes arrived");
        }
    }
    return true;
}

bool probeParallel(const ReleaseDescriptor& release, std::string& validator) {
    // A system that cannot switch connection pooling off cannot give each segment a connection
    // of its own; the single stream takes over.
    std::optional<RequestHandles> opened = openRequest(release, true);
    if (!opened) {
        return false;
    }
    RequestHandles& handles = *opened;
    const HINTERNET request = handles.request.get();
    const std::uint32_t status = sendRangedGet(handles, 0, 0, {});
    checkCancelled();
    if (status == 200 || status == 416) {
        return false;
    }
    if (status != 206) {
        failForHttpStatus(handles, status);
    }
    checkRangeResponse(handles, 0, 0, release.expectedSize);
    validator = usableValidator(readEntityValidator(request));
    // sendRangedGet leaves out If-Range for an empty validator, so nothing would keep the workers
    // from fetching parts of different entities.
    if (validator.empty()) {
        return false;
    }
    // One byte more than expected, so that a surplus byte can show up; the second read must then
    // report the end of the body.
    char body[2];
    if (readBodyChunk(handles, body, sizeof body) != 1) {
        throwFailure(FailureKind::Network, ERROR_HANDLE_EOF, true,
                     L"the release host " + release.releaseHost,
                     L"its answer to the one-byte range probe did not hold that byte");
    }
    if (readBodyChunk(handles, body, sizeof body) != 0) {
        throwFailure(FailureKind::Network, kCodeTooMuchData, false,
                     L"the release host " + release.releaseHost,
                     L"its answer to the one-byte range probe held more than one byte");
    }
    closeRequest(handles);
    return true;
}

std::optional<HashedFile> downloadSegmented(const DownloadJob& job) {
    const ReleaseDescriptor& release = job.release;
    const CachePaths& paths = job.paths;
    checkCancelled();
    checkOwnReleaseUrl(release);
    std::string validator;
    job.report(kPhaseConnecting, 0, true);
    if (!probeParallel(release, validator)) {
        removeSegmentFiles(paths);
        return std::nullopt;
    }
    reconcileSegmentState(paths, release, validator);
    Segments segments;
    const std::uint64_t present = planSegments(segments, paths, release.expectedSize);
    job.progress.restartAt(present);
    job.report(kPhaseDownloading, 0, true);

    runWorkers(job, segments, validator);
    checkCancelled();
    if (!judgeSegments(job, segments)) {
        return std::nullopt;
    }

    job.report(kPhaseVerifying, 0, true);
    deleteIfPresent(paths.validatorPath);
    return mergeSegments(job, segments);
}

}  // namespace quorvane

#include "download/segment_worker.h"

#include <optional>
#include <string>

#include "cache/file_io.h"
#include "common/cancellation.h"
#include "http/exchange.h"
#include "http/http_text.h"

namespace quorvane {

namespace {

// Ends a worker quietly once another one (or the engine) raised the stop flag.
struct WorkerStopped {};

// The parallel path cannot serve this payload now; the engine gives way to the single stream.
struct ParallelUnavailable {};

void checkpoint(const std::atomic<bool>& stopFlag) {
    checkCancelled();
    if (stopFlag.load()) {
        throw WorkerStopped{};
    }
}

void transferSegment(const ReleaseDescriptor& release, const std::wstring& segmentPath,
                     SegmentState& segment, const std::string& validator,
                     const std::atomic<bool>& stopFlag) {
    checkpoint(stopFlag);
    FileHandle file =
        safeOpen(segmentPath, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, FILE_SHARE_READ);
    std::uint64_t present = fileSize(file.get());
    const std::uint64_t length = segment.length();
    // The engine trims oversize files before the workers start; this one changed since.
    if (present > length) {
        throwFailure(FailureKind::FileSystem, ERROR_INVALID_DATA, false, segmentPath,
                     L"it is longer than its range");
    }
    segment.received.store(present);
    if (present == length) {
        return;
    }

    // Refused pooling: as in the probe, the single stream takes over.
    std::optional<RequestHandles> opened = openRequest(release, true);
    if (!opened) {
        throw ParallelUnavailable{};
    }
    RequestHandles& handles = *opened;
    const HINTERNET request = handles.request.get();
    const std::uint64_t first = segment.firstByte + present;
    const std::uint32_t status = sendRangedGet(handles, first, segment.lastByte, validator);
    checkpoint(stopFlag);
    if (status == 200 || status == 416) {
        throw ParallelUnavailable{};
    }
    if (status != 206) {
        failForHttpStatus(handles, status);
    }
    checkRangeResponse(handles, first, segment.lastByte, release.expectedSize);
    if (usableValidator(readEntityValidator(request)) != validator) {
        throw ParallelUnavailable{};
    }
    setFilePosition(file.get(), present);
    // After the segments, the merge writes the whole payload once more.
    receiveBody(
        handles, {file.get(), segmentPath, release.expectedSize}, length - present,
        [&stopFlag] { checkpoint(stopFlag); },
        [&segment, present](std::uint64_t received) {
            segment.received.store(present + received);
        });
    closeRequest(handles);
}

}  // namespace

void runSegmentWorker(const ReleaseDescriptor& release, std::uint64_t segmentIndex,
                      const std::wstring& segmentPath, SegmentState& segment,
                      const std::string& validator, std::atomic<bool>& stopFlag) {
    try {
        transferSegment(release, segmentPath, segment, validator, stopFlag);
    } catch (const WorkerStopped&) {
    } catch (const ParallelUnavailable&) {
        segment.parallelUnavailable = true;
        stopFlag.exchange(true);
    } catch (const Failure& failure) {
        segment.failure = failure;
        stopFlag.exchange(true);
    } catch (...) {
        segment.failure = Failure{FailureKind::FileSystem, ERROR_UNHANDLED_EXCEPTION, false,
                                  L"segment " + std::to_wstring(segmentIndex),
                                  L"its worker ended by an unexpected error"};
        stopFlag.exchange(true);
    }
    // Stored last and on failures too: the monitor loop waits for this flag from each worker and
    // would otherwise never end.
    segment.finished.store(true);
}

}  // namespace quorvane

/*
 * Lets a download split into four segment files resume. A state file ties the segments to one
 * payload and validator: reconcileSegmentState discards them when its text differs, and
 * planSegments counts the bytes they hold. Reconcile first, or bytes of another payload would
 * count as received.
 */
#include "download/segment_files.h"

#include <algorithm>

#include "cache/file_io.h"

namespace quorvane {

namespace {

std::string expectedStateText(const ReleaseDescriptor& release, const std::string& validator) {
    const std::string digest(release.expectedDigest.begin(), release.expectedDigest.end());
    return "FAC_SEGMENTS_V1\n" + digest + "\n" + std::to_string(release.expectedSize) + "\n4\n" +
           validator;
}

}  // namespace

void removeSegmentFiles(const CachePaths& paths) {
    for (const std::wstring& path : paths.segmentPaths) {
        deleteIfPresent(path);
    }
    // The state file goes last: if deleting a segment throws during a reconcile, the mismatching
    // text remains and the next run clears again.
    deleteIfPresent(paths.segmentStatePath);
}

void reconcileSegmentState(const CachePaths& paths, const ReleaseDescriptor& release,
                           const std::string& validator) {
    const std::string expected = expectedStateText(release, validator);
    if (readSmallText(paths.segmentStatePath) != expected) {
        removeSegmentFiles(paths);
        writeWholeFile(paths.segmentStatePath, expected);
    }
}

std::uint64_t planSegments(Segments& segments, const CachePaths& paths, std::uint64_t payloadSize) {
    // Rounds up so that four chunks cover the payload: 10 bytes give chunks of 3 and the ranges
    // 0-2, 3-5, 6-8 and 9-9.
    const std::uint64_t chunk = (payloadSize + 3) / 4;
    std::uint64_t received = 0;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        SegmentState& segment = segments[i];
        segment.firstByte = i * chunk;
        segment.lastByte = std::min((i + 1) * chunk, payloadSize) - 1;
        const std::wstring& path = paths.segmentPaths[i];
        std::uint64_t present = 0;
        if (nameExists(path)) {
            FileHandle file =
                safeOpen(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, FILE_SHARE_READ);
            present = fileSize(file.get());
            // A file longer than its range cannot be a partial download of it, so the segment
            // starts again from 0.
            if (present > segment.length()) {
                truncateFile(file.get());
                present = 0;
            }
        }
        segment.received.store(present);
        received += present;
    }
    return received;
}

}  // namespace quorvane

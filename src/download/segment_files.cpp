#include "download/segment_files.h"

#include <algorithm>

#include "cache/cache_names.h"
#include "cache/file_io.h"
#include "common/download_context.h"
#include "common/release_descriptor.h"

namespace quorvane {

namespace {

std::wstring statePath() {
    return joinPath(context().cacheDir, kSegmentStateName);
}

std::string expectedStateText(const std::string& validator) {
    const ReleaseDescriptor& release = descriptor();
    const std::string digest(release.expectedDigest.begin(), release.expectedDigest.end());
    return "FAC_SEGMENTS_V1\n" + digest + "\n" + std::to_string(release.expectedSize) + "\n4\n" +
           validator;
}

}  // namespace

std::wstring segmentPath(std::size_t segmentIndex) {
    return joinPath(context().cacheDir, kSegmentNames[segmentIndex]);
}

void removeSegmentFiles() {
    for (std::size_t i = 0; i < kSegmentNames.size(); ++i) {
        deleteIfPresent(segmentPath(i));
    }
    deleteIfPresent(statePath());
}

void reconcileSegmentState(const std::string& validator) {
    const std::string expected = expectedStateText(validator);
    if (readSmallText(statePath()) != expected) {
        removeSegmentFiles();
        writeWholeFile(statePath(), expected);
    }
}

void planSegments(Segments& segments) {
    DownloadContext& ctx = context();
    const std::uint64_t size = descriptor().expectedSize;
    const std::uint64_t chunk = (size + 3) / 4;
    ctx.bytesDone = 0;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        SegmentState& segment = segments[i];
        segment.firstByte = i * chunk;
        segment.lastByte = std::min((i + 1) * chunk, size) - 1;
        const std::wstring path = segmentPath(i);
        std::uint64_t present = 0;
        if (nameExists(path)) {
            FileHandle file =
                safeOpen(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, FILE_SHARE_READ);
            present = fileSize(file.get());
            if (present > segment.length()) {
                truncateFile(file.get());
                present = 0;
            }
        }
        segment.received.store(present);
        ctx.bytesDone += present;
    }
}

}  // namespace quorvane

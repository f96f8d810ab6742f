#pragma once

#include <array>
#include <string>

#include "common/cache_paths.h"
#include "common/release_descriptor.h"
#include "download/segment_worker.h"

namespace quorvane {

using Segments = std::array<SegmentState, 4>;

// Deletes, where present, the four segment files and then "segments.validator.txt".
void removeSegmentFiles(const CachePaths& paths);

// Makes "segments.validator.txt" describe the payload of `release` and the entity of `validator`.
// When it described anything else (or was missing), the segment files it covered are removed first,
// so bytes of different entities are never joined.
void reconcileSegmentState(const CachePaths& paths, const ReleaseDescriptor& release,
                           const std::string& validator);

// Sets each segment's range of a payload of `payloadSize` bytes (four parts, the last up to 3
// bytes shorter) and takes as received what its file already holds; a file longer than its
// range is emptied. Returns the sum received.
std::uint64_t planSegments(Segments& segments, const CachePaths& paths, std::uint64_t payloadSize);

}  // namespace quorvane

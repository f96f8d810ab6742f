#pragma once

#include <array>
#include <string>

#include "download/segment_worker.h"

namespace quorvane {

using Segments = std::array<SegmentState, 4>;

// cacheDir joined with the segment's name.
std::wstring segmentPath(std::size_t segmentIndex);

// Deletes, where present, the four segment files and then "segments.validator.txt".
void removeSegmentFiles();

// Makes "segments.validator.txt" describe this payload and the entity of `validator`. When it
// described anything else (or was missing), the segment files it covered are removed first, so
// bytes of different entities are never joined.
void reconcileSegmentState(const std::string& validator);

// Sets each segment's range (four parts, the last up to 3 bytes shorter) and takes as received
// what its file already holds; a file longer than its range is emptied. bytesDone becomes the
// sum.
void planSegments(Segments& segments);

}  // namespace quorvane

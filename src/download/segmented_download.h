#pragma once

#include <optional>
#include <string>

#include "download/download_job.h"
#include "download/segment_files.h"
#include "verify/file_digest.h"

namespace quorvane {

// Fetches the payload as four parallel ranges into segment files, resuming what they hold, and
// joins them into "payload.part". Returns "payload.part" still open for its publication, which
// flushes it, with the digest of the bytes the join wrote there (not yet judged); nothing when the
// release host or the HTTP stack cannot serve parallel ranges, after removing the segment files and
// their state file. Throws Failure otherwise, with no worker thread left running. Requires
// expectedSize of at least 10 bytes.
std::optional<HashedFile> downloadSegmented(const DownloadJob& job);

// Judges the joined workers' outcome: throws the first recorded failure of kind 2, 4 or 5; else
// returns false after removing the segment files when a worker found the parallel path unusable;
// else throws the first other recorded failure, or Failure{Network, 38, retryable} for a short
// segment. True when every segment is complete.
bool judgeSegments(const DownloadJob& job, const Segments& segments);

// The one-byte probe: true when the host served a correct ranged answer with a usable validator,
// which is then in `validator`.
bool probeParallel(const ReleaseDescriptor& release, std::string& validator);

}  // namespace quorvane

#pragma once

#include "common/cache_paths.h"
#include "platform/unique_handle.h"

namespace quorvane {

// Opens `paths.lockPath` (download.lock) for reading and writing without any sharing, creating it
// when absent. The open handle is the lock: a second process on the same directory gets
// Failure{FileSystem, 32}. The system releases it when the handle closes or the process dies.
FileHandle openDownloadLock(const CachePaths& paths);

// Deletes `paths.lockPath` when present (its handle must be closed).
void deleteDownloadLock(const CachePaths& paths);

}  // namespace quorvane

#pragma once

#include "cache/cache_paths.h"
#include "common/release_descriptor.h"
#include "status/status_file.h"

namespace quorvane {

// What an engine works with, handed down by the run: the payload it fetches, the cache files it
// fills, and the status records through which it reports progress (main thread only).
struct Transfer {
    const ReleaseDescriptor& release;
    const CachePaths& paths;
    StatusRecords& status;
};

}  // namespace quorvane

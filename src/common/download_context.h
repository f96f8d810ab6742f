#pragma once

#include <cstdint>
#include <string>

#include "common/cache_paths.h"
#include "common/run_progress.h"
#include "platform/unique_handle.h"

namespace quorvane {

// The run state. Lives for the whole process; owns the cancel event, the lock file handle and
// the cache directory handle, which close at process exit. Only the main thread writes it.
struct DownloadContext {
    // As the command line gave them; the run's hand-over of the cache layout (layOutRunCache)
    // checks them and fills `paths` and `cacheDirHandle`.
    std::wstring cacheDir;
    std::wstring statusPath;
    CachePaths paths;
    std::wstring cancelEventName;
    EventHandle cancelEvent;
    FileHandle lockHandle;
    // The cache directory as it was checked, held without delete sharing for the run, so that
    // it cannot be renamed or replaced under the paths built on its name.
    FileHandle cacheDirHandle;
    RunProgress progress;
};

// The process-wide run state.
DownloadContext& context();

}  // namespace quorvane

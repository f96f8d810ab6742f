/*
 * Works on a local layout first, so a throw from either check leaves the context's paths and
 * directory handle as they were.
 */
#include "run/run_cache.h"

#include "cache/cache_layout.h"
#include "common/release_descriptor.h"

namespace quorvane {

void layOutRunCache(DownloadContext& ctx, RunMode mode) {
    CacheLayout layout = prepareCacheLayout(ctx.cacheDir, descriptor().expectedDigest);
    if (mode == RunMode::Download) {
        checkStatusPath(ctx.statusPath, layout.paths);
    }
    ctx.paths = std::move(layout.paths);
    ctx.cacheDirHandle = std::move(layout.directory);
}

}  // namespace quorvane

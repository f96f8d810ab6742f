#pragma once

#include "common/download_context.h"

namespace quorvane {

// A download names its status file beside its cache directory; a cleanup names only the
// directory.
enum class RunMode { Download, Cleanup };

// The hand-over from the cache layout to the run: lays out the directory `ctx.cacheDir` names
// (prepareCacheLayout) and, for a download, checks `ctx.statusPath` against it
// (checkStatusPath); only when both pass does `ctx` take the paths and the held directory, so
// that nothing of a refused run works through them. Throws their failures unchanged.
void layOutRunCache(DownloadContext& ctx, RunMode mode);

}  // namespace quorvane

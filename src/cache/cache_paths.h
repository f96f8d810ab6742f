#pragma once

#include <string>

#include "common/cache_paths.h"

namespace quorvane {

// The paths of the cache directory `cacheDir`, each its name from the cache names table joined
// to it.
CachePaths cachePathsIn(const std::wstring& cacheDir);

}  // namespace quorvane

/*
 * Fills one CachePaths by joining fixed names to a directory taken as given; prepareCacheLayout
 * passes the path it built itself, not the caller's spelling.
 */
#include "cache/cache_paths.h"

#include "cache/cache_names.h"
#include "cache/file_io.h"

namespace quorvane {

CachePaths cachePathsIn(const std::wstring& cacheDir) {
    CachePaths paths;
    paths.cacheDir = cacheDir;
    paths.statusPath = joinPath(cacheDir, kStatusName);
    paths.statusTemporaryPath = joinPath(cacheDir, kStatusTemporaryName);
    paths.lockPath = joinPath(cacheDir, kLockName);
    paths.partPath = joinPath(cacheDir, kPartName);
    paths.validatorPath = joinPath(cacheDir, kValidatorName);
    paths.archivePath = joinPath(cacheDir, kArchiveName);
    paths.binPath = joinPath(cacheDir, kBinName);
    // The bound comes from kSegmentNames, while segmentPaths has its own fixed size of 4: both
    // must grow together, or the loop writes past the array.
    for (std::size_t i = 0; i < kSegmentNames.size(); ++i) {
        paths.segmentPaths[i] = joinPath(cacheDir, kSegmentNames[i]);
    }
    paths.segmentStatePath = joinPath(cacheDir, kSegmentStateName);
    paths.cancelFlagPath = joinPath(cacheDir, kCancelFlagName);
    return paths;
}

}  // namespace quorvane

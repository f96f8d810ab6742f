#pragma once

// Where the cache directory must be, the paths of the files in it, and its creation and checks
// before any of them is used. Every failure is Failure{FileSystem, code, not retryable}.

#include <string>

#include "common/cache_paths.h"
#include "platform/unique_handle.h"

namespace quorvane {

// The cache directory as the layout checked it: its paths, and the directory held open
// (createPrivateDirectory), without delete sharing where it can be, so that it cannot be
// renamed or replaced under the paths built on its name while the handle lives.
struct CacheLayout {
    CachePaths paths;
    FileHandle directory;
};

// The paths of the cache directory `cacheDir`, each its name from the cache names table joined
// to it.
CachePaths cachePathsIn(const std::wstring& cacheDir);

// Resolves `requestedCacheDir` to its full path and requires it to be
// ProgramData\Quorvane\InstallerCache\<expectedDigest> (ignoring ASCII case; 161 otherwise;
// 3 when ProgramData is unknown) on a fixed drive with no reparse point on the way (161, 5);
// creates and verifies the three directories below ProgramData; then returns the paths in the
// expected directory (never in the caller's spelling). Each failure names the path or the
// level of the chain it refused, and why. Directories made before a failure stay.
CacheLayout prepareCacheLayout(const std::wstring& requestedCacheDir,
                               const std::wstring& expectedDigest);

// Returns when the full path of `requestedStatusPath` is `paths.statusPath` (ignoring ASCII
// case); otherwise throws Failure{FileSystem, 161} naming it.
void checkStatusPath(const std::wstring& requestedStatusPath, const CachePaths& paths);

// The absolute form of `path` as GetFullPathNameW gives it; throws its system code.
std::wstring fullPathName(const std::wstring& path);

// Returns when `path` is a drive-letter path of at least four characters without a later ":",
// on a fixed drive (161 otherwise), and it and every directory above it is a real directory,
// no reparse point (5, or the system code when one cannot be opened or read). Each level is
// judged through a handle of the entry itself that asks for no data access, and by its name
// (requireRealDirectory); the handles are held until the last is judged.
void checkLocalDirectory(const std::wstring& path);

}  // namespace quorvane

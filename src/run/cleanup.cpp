#include "run/cleanup.h"

#include "cache/file_io.h"
#include "common/download_context.h"
#include "common/failure.h"
#include "download/segment_files.h"
#include "run/download_lock.h"
#include "run/run_cache.h"

namespace quorvane {

namespace {

std::wstring removalRefusal(DWORD error) {
    if (error == ERROR_DIR_NOT_EMPTY) {
        return L"it holds files that are not the program's; they and the directory were left in "
               L"place";
    }
    if (error == ERROR_SHARING_VIOLATION) {
        return L"it is in use, for example as the current directory of a process; the program's "
               L"files in it were deleted";
    }
    // Other errors get no extra reason; the caller still passes the error code itself to
    // throwFailure.
    return {};
}

}  // namespace

int runCleanup(const std::wstring& cacheDir) {
    DownloadContext& ctx = context();
    ctx.cacheDir = cacheDir;
    layOutRunCache(ctx, RunMode::Cleanup);
    const CachePaths& paths = ctx.paths;
    {
        // Held while deleting, so a download run cannot work here at the same time.
        const FileHandle lock = openDownloadLock(paths);
        removeSegmentFiles(paths);
        for (const std::wstring* path :
             {&paths.archivePath, &paths.binPath, &paths.partPath, &paths.validatorPath,
              &paths.statusPath, &paths.statusTemporaryPath, &paths.cancelFlagPath}) {
            deleteIfPresent(*path);
        }
    }
    deleteDownloadLock(paths);
    // The handle held for the run shares no deletion: it goes just before the directory.
    ctx.cacheDirHandle.reset();
    if (!::RemoveDirectoryW(paths.cacheDir.c_str())) {
        const DWORD error = ::GetLastError();
        throwFailure(FailureKind::FileSystem, error, false,
                     L"the cache directory " + paths.cacheDir, removalRefusal(error));
    }
    return 0;
}

}  // namespace quorvane

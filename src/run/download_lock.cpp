/*
 * Opens one file without sharing as the lock on a cache directory and removes it again.
 */
#include "run/download_lock.h"

#include "cache/file_io.h"
#include "common/failure.h"

namespace quorvane {

FileHandle openDownloadLock(const CachePaths& paths) {
    try {
        return safeOpen(paths.lockPath, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, 0);
    } catch (Failure& failure) {
        if (failure.code == ERROR_SHARING_VIOLATION) {
            failure.subject = L"the cache directory " + paths.cacheDir;
            failure.reason = L"another instance is working in this cache directory";
        }
        // Rethrows the same exception object, so the new subject and reason set through the
        // reference go with it.
        throw;
    }
}

void deleteDownloadLock(const CachePaths& paths) {
    deleteIfPresent(paths.lockPath);
}

}  // namespace quorvane

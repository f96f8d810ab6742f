#include "run/download_lock.h"

#include "cache/cache_names.h"
#include "cache/file_io.h"
#include "common/download_context.h"
#include "common/failure.h"

namespace quorvane {

namespace {

std::wstring lockPath() {
    return joinPath(context().cacheDir, kLockName);
}

}  // namespace

FileHandle openDownloadLock() {
    try {
        return safeOpen(lockPath(), GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, 0);
    } catch (Failure& failure) {
        if (failure.code == ERROR_SHARING_VIOLATION) {
            failure.subject = L"the cache directory " + context().cacheDir;
            failure.reason = L"another instance is working in this cache directory";
        }
        throw;
    }
}

void deleteDownloadLock() {
    deleteIfPresent(lockPath());
}

}  // namespace quorvane

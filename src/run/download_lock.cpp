#include "run/download_lock.h"

#include "cache/cache_names.h"
#include "cache/file_io.h"
#include "common/download_context.h"

namespace quorvane {

namespace {

std::wstring lockPath() {
    return joinPath(context().cacheDir, kLockName);
}

}  // namespace

FileHandle openDownloadLock() {
    return safeOpen(lockPath(), GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, 0);
}

void deleteDownloadLock() {
    deleteIfPresent(lockPath());
}

}  // namespace quorvane

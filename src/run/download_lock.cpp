#include "run/download_lock.h"

#include "cache/file_primitives.h"
#include "common/download_context.h"

namespace quorvane {

namespace {

std::wstring lockPath() { return joinPath(context().cacheDir, L"download.lock"); }

}  // namespace

FileHandle openDownloadLock() {
    return safeOpen(lockPath(), GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, 0);
}

void deleteDownloadLock() { deleteIfPresent(lockPath()); }

}  // namespace quorvane

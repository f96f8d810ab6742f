/*
 * Keeps a Win32 last-error code for each thread and translates POSIX errno values into such codes.
 * After a host call fails, failFromErrno maps errno and stores the result, which GetLastError then
 * returns on that same thread. The code stays until the next SetLastError; reading it does not
 * clear it.
 */
#include "platform/posix/base/last_error.h"

#include <sys/stat.h>
#include <cerrno>

#include "platform/posix/base/host_path_strings.h"

namespace quorvane::layer {

namespace {

thread_local DWORD lastError = ERROR_SUCCESS;

// Any stat failure counts as absent, not just a missing directory. The stat may overwrite errno,
// so the caller must already hold the original value.
bool parentExists(const std::string& hostPath) {
    struct stat info {};
    return ::stat(hostParent(hostPath).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

DWORD win32ErrorFromErrno(int error, const std::string& hostPath) {
    switch (error) {
        case 0:
            return ERROR_SUCCESS;
        // For "/a/b", a missing "/a" gives ERROR_PATH_NOT_FOUND, while an existing "/a" gives
        // ERROR_FILE_NOT_FOUND. An empty path skips the lookup.
        case ENOENT:
            return hostPath.empty() || parentExists(hostPath) ? ERROR_FILE_NOT_FOUND
                                                              : ERROR_PATH_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR:
            return ERROR_ACCESS_DENIED;
        case EEXIST:
            return ERROR_ALREADY_EXISTS;
        case ENOTEMPTY:
            return ERROR_DIR_NOT_EMPTY;
        case ENOSPC:
        case EDQUOT:
            return ERROR_DISK_FULL;
        case EROFS:
            return ERROR_WRITE_PROTECT;
        case EIO:
            return ERROR_IO_DEVICE;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case ELOOP:
            return ERROR_CANT_RESOLVE_FILENAME;
        case EAGAIN:
            return ERROR_SHARING_VIOLATION;
        case EBUSY:
            return ERROR_SHARING_VIOLATION;
        case ETIMEDOUT:
            return ERROR_TIMEOUT;
        case EPIPE:
            // A write to a pipe whose reader has gone: "the pipe is being closed".
            return ERROR_NO_DATA;
        case EXDEV:
            return ERROR_NOT_SUPPORTED;
        default:
            return ERROR_INVALID_FUNCTION;
    }
}

// Call this directly after the failing host call, because any call in between may change errno.
BOOL failFromErrno(const std::string& hostPath) {
    ::SetLastError(win32ErrorFromErrno(errno, hostPath));
    return FALSE;
}

BOOL fail(DWORD code) {
    ::SetLastError(code);
    return FALSE;
}

// Same as fail, for functions that return bool instead of BOOL.
bool failed(DWORD code) {
    ::SetLastError(code);
    return false;
}

}  // namespace quorvane::layer

using namespace quorvane::layer;

DWORD GetLastError() {
    return lastError;
}

void SetLastError(DWORD code) {
    lastError = code;
}

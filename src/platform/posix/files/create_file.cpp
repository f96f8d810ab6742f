// CreateFileW over host descriptors, in the steps Windows takes: the name is checked, opened as
// the disposition says, what was opened is judged, the share mode is applied, and the handle is
// finished. Reparse points are host symbolic links; share modes are marks on the open file
// descriptions (share_modes.h), so they hold between processes too.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "platform/posix/base/host_handles.h"
#include "platform/posix/base/kernel_object.h"
#include "platform/posix/base/last_error.h"
#include "platform/posix/files/file_objects.h"
#include "platform/posix/files/host_paths.h"
#include "platform/posix/files/share_modes.h"
#include "platform/posix/files/win32_files.h"

namespace quorvane::layer {

namespace {

// What a CreateFileW call asks for, in the terms of its steps.
struct OpenRequest {
    std::string host;                // the host path of the name
    bool trailingSeparator = false;  // named with a trailing backslash
    DWORD access = 0;                // the data access (dataAccessOf)
    bool writeDac = false;           // WRITE_DAC, for SetSecurityInfo
    DWORD shareMode = 0;
    DWORD disposition = 0;
    bool openLink = false;         // FILE_FLAG_OPEN_REPARSE_POINT
    bool backupSemantics = false;  // FILE_FLAG_BACKUP_SEMANTICS
};

struct Opened {
    int fd = -1;
    int flags = 0;    // the host open's flags
    mode_t mode = 0;  // the rights a created file gets
    bool created = false;
    bool link = false;
};

// A new file gets the rights its directory hands down: the directory's permission bits without
// the execute bits.
mode_t inheritedMode(const std::string& hostPath) {
    struct stat parent {};
    if (::stat(hostParent(hostPath).c_str(), &parent) != 0) {
        return 0600;
    }
    return parent.st_mode & 0666;
}

// The host open that a disposition asks for. Fails with errno set (EEXIST for CREATE_NEW).
bool openByDisposition(const std::string& hostPath, int flags, DWORD disposition, mode_t mode,
                       bool openLink, Opened& result) {
    const auto plainOpen = [&]() { return ::open(hostPath.c_str(), flags); };
    const auto exclusiveCreate = [&]() {
        return ::open(hostPath.c_str(), flags | O_CREAT | O_EXCL, mode);
    };
    switch (disposition) {
        case CREATE_NEW:
            result.fd = exclusiveCreate();
            result.created = result.fd >= 0;
            break;
        case OPEN_EXISTING:
        case TRUNCATE_EXISTING:
            result.fd = plainOpen();
            break;
        case CREATE_ALWAYS:
        case OPEN_ALWAYS:
            // Two rounds cover a file that appears or vanishes between the two calls.
            for (int round = 0; round < 2 && result.fd < 0; ++round) {
                result.fd = plainOpen();
                if (result.fd < 0 && errno == ENOENT) {
                    result.fd = exclusiveCreate();
                    result.created = result.fd >= 0;
                }
                if (result.fd < 0 && errno != ENOENT && errno != EEXIST) {
                    break;
                }
            }
            // A dangling link, followed as Windows follows it, gets its target created.
            if (result.fd < 0 && errno == EEXIST && !openLink) {
                result.fd = ::open(hostPath.c_str(), flags | O_CREAT, mode);
                result.created = result.fd >= 0;
            }
            break;
        default:
            errno = EINVAL;
            return false;
    }
    if (result.fd < 0 && errno == ELOOP && openLink) {
        // The final name is a link: open the link itself, and never what it points to.
        result.fd = ::open(hostPath.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        result.link = result.fd >= 0;
        result.created = false;
    }
    return result.fd >= 0;
}

// Step 1: the name has a host form, and only a directory can be named with a trailing
// backslash; no file is made from such a name.
bool checkName(LPCWSTR fileName, OpenRequest& request) {
    if (fileName == nullptr || !toHostPath(fileName, request.host)) {
        return false;
    }
    const std::wstring_view name(fileName);
    request.trailingSeparator = name.ends_with(L'\\') || name.ends_with(L'/');
    if (request.trailingSeparator) {
        struct stat named {};
        const bool exists = ::stat(request.host.c_str(), &named) == 0;
        if (exists ? !S_ISDIR(named.st_mode) : request.disposition != OPEN_EXISTING) {
            return failed(ERROR_INVALID_NAME);
        }
    }
    return true;
}

// Step 2: the host open for the disposition and the access.
bool openAsAsked(const OpenRequest& request, Opened& opened) {
    if (request.disposition == TRUNCATE_EXISTING && (request.access & kWriteAccess) == 0) {
        return failed(ERROR_INVALID_PARAMETER);
    }
    // An open for attributes only needs no data access, takes part in no share check and opens
    // directories without fuss.
    int flags = O_CLOEXEC | O_NONBLOCK | (request.openLink ? O_NOFOLLOW : 0);
    flags |= request.access == 0                    ? O_PATH
             : (request.access & kWriteAccess) != 0 ? O_RDWR
                                                    : O_RDONLY;
    if (request.access == 0 && request.disposition != OPEN_EXISTING) {
        flags = (flags & ~O_PATH) | O_RDONLY;
    }
    const bool mayCreate =
        request.disposition != OPEN_EXISTING && request.disposition != TRUNCATE_EXISTING;
    opened.mode = mayCreate ? inheritedMode(request.host) : 0;
    bool done = openByDisposition(request.host, flags, request.disposition, opened.mode,
                                  request.openLink, opened);
    // A directory holds no data to write, yet backup semantics open one for writing.
    if (!done && errno == EISDIR && request.backupSemantics) {
        flags = (flags & ~O_ACCMODE) | O_RDONLY;
        done = openByDisposition(request.host, flags, request.disposition, opened.mode,
                                 request.openLink, opened);
    }
    opened.flags = flags;
    if (done) {
        return true;
    }
    if (errno == EEXIST) {
        return failed(ERROR_FILE_EXISTS);
    }
    if (errno == EISDIR && request.trailingSeparator) {
        // Named with a trailing backslash, the directory is looked for as a path, not a file.
        return failed(ERROR_PATH_NOT_FOUND);
    }
    failFromErrno(request.host);
    return false;
}

// Step 3: what the open found is a file, a directory opened with backup semantics or a link
// opened as itself; a link is recognised also where the open did not report it.
bool judgeOpened(int fd, const OpenRequest& request, Opened& opened, struct stat& info) {
    if (::fstat(fd, &info) != 0) {
        failFromErrno();
        return false;
    }
    if (S_ISDIR(info.st_mode) && !request.backupSemantics) {
        // Named with a trailing backslash, the directory is looked for as a path, not a file.
        return failed(request.trailingSeparator ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED);
    }
    // NTFS has no FIFOs, sockets or devices; such a name is no file that a caller may use.
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode) && !S_ISLNK(info.st_mode)) {
        return failed(ERROR_ACCESS_DENIED);
    }
    // An attribute-only open of a link with O_PATH | O_NOFOLLOW gets the link without ELOOP.
    opened.link = S_ISLNK(info.st_mode);
    if (!opened.link && (opened.flags & O_PATH) == 0) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    return true;
}

// Step 4: a handle with data access coexists with the other handles' share modes, and marks its
// own.
bool applyShareMode(int fd, const OpenRequest& request, const Opened& opened) {
    if (request.access == 0 || opened.link) {
        return true;
    }
    const ShareGate gate(fd);
    if (!gate.open()) {
        return failed(ERROR_SHARING_VIOLATION);
    }
    // Marked first, checked then; a refused open's marks go before its gate does.
    if (!markShare(fd, request.access, request.shareMode)) {
        const int error = errno;
        unmarkShare(fd);
        // A lock in the way of a mark is an outside process's hold on the file.
        if (error == EAGAIN || error == EACCES) {
            return failed(ERROR_SHARING_VIOLATION);
        }
        errno = error;
        failFromErrno();
        return false;
    }
    if (!shareCompatible(fd, request.access, request.shareMode)) {
        unmarkShare(fd);
        return failed(ERROR_SHARING_VIOLATION);
    }
    return true;
}

// Step 5: a created file gets its rights, a replaced one its truncation, and the last error says
// whether the name existed, as OPEN_ALWAYS and CREATE_ALWAYS report it.
HANDLE finish(ScopedFd fd, OpenRequest request, const Opened& opened, const struct stat& info) {
    if (opened.created) {
        ::fchmod(fd.get(), opened.mode);
    }
    const bool existed = !opened.created;
    const bool truncate = request.disposition == TRUNCATE_EXISTING ||
                          (request.disposition == CREATE_ALWAYS && existed);
    if (truncate && !opened.link && S_ISREG(info.st_mode) && ::ftruncate(fd.get(), 0) != 0) {
        failFromErrno();
        return INVALID_HANDLE_VALUE;
    }
    const bool reportsExisting =
        existed && (request.disposition == OPEN_ALWAYS || request.disposition == CREATE_ALWAYS);
    ::SetLastError(reportsExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    auto* object =
        new FileObject(fd.release(), request.access, std::move(request.host), opened.link);
    if (request.writeDac) {
        object->grantWriteDac();
    }
    return toHandle(object);
}

}  // namespace

}  // namespace quorvane::layer

using namespace quorvane::layer;

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE) {
    OpenRequest request{
        .host = {},
        .trailingSeparator = false,
        .access = dataAccessOf(desiredAccess),
        .writeDac = (desiredAccess & (WRITE_DAC | GENERIC_ALL)) != 0,
        .shareMode = shareMode,
        .disposition = creationDisposition,
        .openLink = (flagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT) != 0,
        .backupSemantics = (flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) != 0,
    };
    Opened opened;
    if (!checkName(fileName, request) || !openAsAsked(request, opened)) {
        return INVALID_HANDLE_VALUE;
    }
    ScopedFd fd(opened.fd);
    struct stat info {};
    if (!judgeOpened(fd.get(), request, opened, info) ||
        !applyShareMode(fd.get(), request, opened)) {
        return INVALID_HANDLE_VALUE;
    }
    return finish(std::move(fd), std::move(request), opened, info);
}

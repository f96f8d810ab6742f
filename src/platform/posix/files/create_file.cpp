// Files over host descriptors. Reparse points are host symbolic links; share modes are marks on
// the open file descriptions (share_modes.h), so they hold between processes too.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/base/host_handles.h"
#include "platform/posix/base/kernel_object.h"
#include "platform/posix/base/last_error.h"
#include "platform/posix/base/text.h"
#include "platform/posix/files/file_objects.h"
#include "platform/posix/files/host_paths.h"
#include "platform/posix/files/share_modes.h"
#include "platform/posix/files/win32_files.h"

namespace quorvane::layer {

namespace {

class FileObject final : public KernelObject {
  public:
    FileObject(int fd, DWORD dataAccess, std::string hostPath, bool link, bool pipe = false)
        : fd_(fd),
          dataAccess_(dataAccess),
          hostPath_(std::move(hostPath)),
          link_(link),
          pipe_(pipe) {}

    int fd() const { return fd_.get(); }
    bool canRead() const { return (dataAccess_ & FILE_SHARE_READ) != 0; }
    bool canWrite() const { return (dataAccess_ & FILE_SHARE_WRITE) != 0; }
    bool canDelete() const { return (dataAccess_ & FILE_SHARE_DELETE) != 0; }
    // The host path the handle was opened by, or renamed to.
    const std::string& hostPath() const { return hostPath_; }
    void renamedTo(std::string hostPath) { hostPath_ = std::move(hostPath); }
    // The host path of a symbolic link opened as itself; empty for every other handle.
    std::string linkPath() const { return link_ ? hostPath_ : std::string(); }
    // One end of an anonymous pipe.
    bool pipe() const { return pipe_; }

    // Windows' cache manager writes dirty pages behind the writer, so that FlushFileBuffers after
    // a large write waits only for the last stretch. Linux would keep them until its dirty limits
    // are reached; starting write-back every few MiB gives the flush the same short wait. The
    // start is a hint: its failures show up, if at all, in the flush.
    void wrote(std::size_t bytes) {
        unstarted_ += bytes;
        if (unstarted_ >= kWriteBehindBytes) {
            unstarted_ = 0;
            ::sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
        }
    }

  private:
    static constexpr std::size_t kWriteBehindBytes = 8 << 20;

    ScopedFd fd_;
    DWORD dataAccess_;  // the data access it holds, in FILE_SHARE_* bits (dataAccessOf)
    std::string hostPath_;
    bool link_;
    bool pipe_;
    std::size_t unstarted_ = 0;  // bytes written since write-back was last started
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

void toFileTime(const timespec& time, FILETIME& out) {
    constexpr std::uint64_t kEpochDifference = 11644473600ULL;  // 1601 to 1970, in seconds
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(time.tv_sec) + kEpochDifference) * 10000000ULL +
        static_cast<std::uint64_t>(time.tv_nsec) / 100;
    out.dwLowDateTime = static_cast<DWORD>(ticks);
    out.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}

// The attributes Windows reports for a host entry; `linkPath` names it when it is a link.
DWORD attributesOf(const struct stat& info, const std::string& linkPath) {
    if (S_ISLNK(info.st_mode)) {
        struct stat target {};
        const bool toDirectory = ::stat(linkPath.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
        return FILE_ATTRIBUTE_REPARSE_POINT | (toDirectory ? FILE_ATTRIBUTE_DIRECTORY : 0);
    }
    if (S_ISDIR(info.st_mode)) {
        return FILE_ATTRIBUTE_DIRECTORY;
    }
    return (info.st_mode & S_IWUSR) != 0 ? FILE_ATTRIBUTE_ARCHIVE
                                         : FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY;
}

// Opens `hostPath` for a delete or a rename of that name, or returns -1 when the name cannot
// carry share marks (a link, a name the process may not read); errno then tells which.
int openForDelete(const std::string& hostPath) {
    return ::open(hostPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

// True when `fd` may take delete access under the other handles' share modes. Call under a gate.
bool deleteAllowed(int fd) {
    return shareCompatible(fd, FILE_SHARE_DELETE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
}

struct Opened {
    int fd = -1;
    bool created = false;
    bool link = false;
};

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

}  // namespace

}  // namespace quorvane::layer

using namespace quorvane::layer;

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE) {
    namespace layer = quorvane::layer;
    std::string host;
    if (fileName == nullptr || !layer::toHostPath(fileName, host)) {
        return INVALID_HANDLE_VALUE;
    }
    // Only a directory can be named with a trailing backslash; no file is made from such a name.
    const std::wstring_view name(fileName);
    const bool trailingSeparator = name.ends_with(L'\\') || name.ends_with(L'/');
    if (trailingSeparator) {
        struct stat named {};
        const bool exists = ::stat(host.c_str(), &named) == 0;
        if (exists ? !S_ISDIR(named.st_mode) : creationDisposition != OPEN_EXISTING) {
            layer::fail(ERROR_INVALID_NAME);
            return INVALID_HANDLE_VALUE;
        }
    }
    const DWORD access = layer::dataAccessOf(desiredAccess);
    const bool openLink = (flagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT) != 0;
    const bool backupSemantics = (flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) != 0;
    if (creationDisposition == TRUNCATE_EXISTING && (access & FILE_SHARE_WRITE) == 0) {
        layer::fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // An open for attributes only needs no data access, takes part in no share check and opens
    // directories without fuss.
    int flags = O_CLOEXEC | O_NONBLOCK | (openLink ? O_NOFOLLOW : 0);
    flags |= access == 0 ? O_PATH : (access & FILE_SHARE_WRITE) != 0 ? O_RDWR : O_RDONLY;
    if (access == 0 && creationDisposition != OPEN_EXISTING) {
        flags = (flags & ~O_PATH) | O_RDONLY;
    }
    const bool mayCreate =
        creationDisposition != OPEN_EXISTING && creationDisposition != TRUNCATE_EXISTING;
    const mode_t mode = mayCreate ? layer::inheritedMode(host) : 0;
    layer::Opened opened;
    bool done = layer::openByDisposition(host, flags, creationDisposition, mode, openLink, opened);
    // A directory holds no data to write, yet backup semantics open one for writing.
    if (!done && errno == EISDIR && backupSemantics) {
        flags = (flags & ~O_ACCMODE) | O_RDONLY;
        done = layer::openByDisposition(host, flags, creationDisposition, mode, openLink, opened);
    }
    if (!done) {
        if (errno == EEXIST) {
            layer::fail(ERROR_FILE_EXISTS);
        } else if (errno == EISDIR && trailingSeparator) {
            // Named with a trailing backslash, the directory is looked for as a path, not a file.
            layer::fail(ERROR_PATH_NOT_FOUND);
        } else {
            layer::failFromErrno(host);
        }
        return INVALID_HANDLE_VALUE;
    }
    ScopedFd fd(opened.fd);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        layer::failFromErrno();
        return INVALID_HANDLE_VALUE;
    }
    if (S_ISDIR(info.st_mode) && !backupSemantics) {
        // Named with a trailing backslash, the directory is looked for as a path, not a file.
        layer::fail(trailingSeparator ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // NTFS has no FIFOs, sockets or devices; such a name is no file that a caller may use.
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode) && !S_ISLNK(info.st_mode)) {
        layer::fail(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // An attribute-only open of a link with O_PATH | O_NOFOLLOW gets the link without ELOOP.
    opened.link = S_ISLNK(info.st_mode);
    if (!opened.link && (flags & O_PATH) == 0) {
        ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    }
    if (access != 0 && !opened.link) {
        const layer::ShareGate gate(fd.get());
        if (!gate.open() || !layer::shareCompatible(fd.get(), access, shareMode)) {
            layer::fail(ERROR_SHARING_VIOLATION);
            return INVALID_HANDLE_VALUE;
        }
        if (!layer::markShare(fd.get(), access, shareMode)) {
            layer::failFromErrno();
            return INVALID_HANDLE_VALUE;
        }
    }
    if (opened.created) {
        ::fchmod(fd.get(), mode);
    }
    const bool existed = !opened.created;
    const bool truncate = creationDisposition == TRUNCATE_EXISTING ||
                          (creationDisposition == CREATE_ALWAYS && existed);
    if (truncate && !opened.link && S_ISREG(info.st_mode) && ::ftruncate(fd.get(), 0) != 0) {
        layer::failFromErrno();
        return INVALID_HANDLE_VALUE;
    }
    const bool reportsExisting =
        existed && (creationDisposition == OPEN_ALWAYS || creationDisposition == CREATE_ALWAYS);
    ::SetLastError(reportsExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    auto* object = new FileObject(fd.release(), access, host, opened.link);
    return layer::toHandle(object);
}

BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information) {
    auto* object = objectOf<FileObject>(file);
    if (object == nullptr) {
        return FALSE;
    }
    if (information == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    struct stat info {};
    if (::fstat(object->fd(), &info) != 0) {
        return failFromErrno();
    }
    *information = BY_HANDLE_FILE_INFORMATION{};
    information->dwFileAttributes = attributesOf(info, object->linkPath());
    toFileTime(info.st_ctim, information->ftCreationTime);
    toFileTime(info.st_atim, information->ftLastAccessTime);
    toFileTime(info.st_mtim, information->ftLastWriteTime);
    information->dwVolumeSerialNumber = static_cast<DWORD>(info.st_dev);
    const auto size = static_cast<std::uint64_t>(info.st_size);
    information->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    information->nFileSizeLow = static_cast<DWORD>(size);
    information->nNumberOfLinks = static_cast<DWORD>(info.st_nlink);
    const auto index = static_cast<std::uint64_t>(info.st_ino);
    information->nFileIndexHigh = static_cast<DWORD>(index >> 32);
    information->nFileIndexLow = static_cast<DWORD>(index);
    return TRUE;
}

BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
    auto* object = objectOf<FileObject>(file);
    if (object == nullptr) {
        return FALSE;
    }
    if (size == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    struct stat info {};
    if (::fstat(object->fd(), &info) != 0) {
        return failFromErrno();
    }
    size->QuadPart = info.st_size;
    return TRUE;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, void* overlapped) {
    auto* object = objectOf<FileObject>(file);
    if (object == nullptr) {
        return FALSE;
    }
    if (bytesRead != nullptr) {
        *bytesRead = 0;
    }
    if (overlapped != nullptr || (buffer == nullptr && bytesToRead != 0)) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    if (!object->canRead()) {
        return fail(ERROR_ACCESS_DENIED);
    }
    // A pipe delivers what is there as soon as there is something, and its end is an error once
    // every writer has gone.
    if (object->pipe()) {
        ssize_t got;
        while ((got = ::read(object->fd(), buffer, bytesToRead)) < 0 && errno == EINTR) {
        }
        if (got < 0) {
            return failFromErrno();
        }
        if (got == 0 && bytesToRead != 0) {
            return fail(ERROR_BROKEN_PIPE);
        }
        if (bytesRead != nullptr) {
            *bytesRead = static_cast<DWORD>(got);
        }
        return TRUE;
    }
    // A file delivers the whole count unless the end comes first, so a short host read is
    // continued and only the end of the file stops it.
    DWORD done = 0;
    while (done < bytesToRead) {
        const ssize_t got =
            ::read(object->fd(), static_cast<char*>(buffer) + done, bytesToRead - done);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return failFromErrno();
        }
        if (got == 0) {
            break;
        }
        done += static_cast<DWORD>(got);
    }
    if (bytesRead != nullptr) {
        *bytesRead = done;
    }
    return TRUE;
}

namespace {

// Writes every byte; on failure the count written so far is in `done`.
bool writeAllBytes(int fd, LPCVOID buffer, DWORD bytesToWrite, DWORD& done) {
    done = 0;
    while (done < bytesToWrite) {
        const ssize_t put =
            ::write(fd, static_cast<const char*>(buffer) + done, bytesToWrite - done);
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<DWORD>(put);
    }
    return true;
}

}  // namespace

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               void* overlapped) {
    // A standard stream is written as it is: a pipe, a terminal, a file or nothing at all.
    auto* stream = objectOf<StandardStream>(file);
    auto* object = stream == nullptr ? objectOf<FileObject>(file) : nullptr;
    if (stream == nullptr && object == nullptr) {
        return FALSE;
    }
    if (bytesWritten != nullptr) {
        *bytesWritten = 0;
    }
    if (overlapped != nullptr || (buffer == nullptr && bytesToWrite != 0)) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    DWORD done = 0;
    if (stream != nullptr) {
        const bool written = writeAllBytes(stream->fd(), buffer, bytesToWrite, done);
        if (bytesWritten != nullptr) {
            *bytesWritten = done;
        }
        return written ? TRUE : failFromErrno();
    }
    if (!object->canWrite()) {
        return fail(ERROR_ACCESS_DENIED);
    }
    if (!writeAllBytes(object->fd(), buffer, bytesToWrite, done)) {
        if (bytesWritten != nullptr) {
            *bytesWritten = done;
        }
        return failFromErrno();
    }
    object->wrote(done);
    if (bytesWritten != nullptr) {
        *bytesWritten = done;
    }
    return TRUE;
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newPosition,
                      DWORD moveMethod) {
    auto* object = objectOf<FileObject>(file);
    if (object == nullptr) {
        return FALSE;
    }
    int whence = SEEK_SET;
    switch (moveMethod) {
        case FILE_BEGIN:
            whence = SEEK_SET;
            break;
        case FILE_CURRENT:
            whence = SEEK_CUR;
            break;
        case FILE_END:
            whence = SEEK_END;
            break;
        default:
            return fail(ERROR_INVALID_PARAMETER);
    }
    const off_t position = ::lseek(object->fd(), distance.QuadPart, whence);
    if (position < 0) {
        // The host refuses a position before the start with EINVAL.
        return errno == EINVAL ? fail(ERROR_NEGATIVE_SEEK) : failFromErrno();
    }
    if (newPosition != nullptr) {
        newPosition->QuadPart = position;
    }
    return TRUE;
}

BOOL SetEndOfFile(HANDLE file) {
    auto* object = objectOf<FileObject>(file);
    if (object == nullptr) {
        return FALSE;
    }
    if (!object->canWrite()) {
        return fail(ERROR_ACCESS_DENIED);
    }
    const off_t position = ::lseek(object->fd(), 0, SEEK_CUR);
    if (position < 0 || ::ftruncate(object->fd(), position) != 0) {
        return failFromErrno();
    }
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
    auto* object = objectOf<FileObject>(file);
    if (object == nullptr) {
        return FALSE;
    }
    if (!object->canWrite()) {
        return fail(ERROR_ACCESS_DENIED);
    }
    if (::fsync(object->fd()) != 0) {
        return failFromErrno();
    }
    return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR fileName) {
    std::string host;
    if (fileName == nullptr || !toHostPath(fileName, host)) {
        return INVALID_FILE_ATTRIBUTES;
    }
    struct stat info {};
    if (::lstat(host.c_str(), &info) != 0) {
        failFromErrno(host);
        return INVALID_FILE_ATTRIBUTES;
    }
    return attributesOf(info, host);
}

BOOL DeleteFileW(LPCWSTR fileName) {
    namespace layer = quorvane::layer;
    std::string host;
    if (fileName == nullptr || !layer::toHostPath(fileName, host)) {
        return FALSE;
    }
    struct stat info {};
    if (::lstat(host.c_str(), &info) != 0) {
        return layer::failFromErrno(host);
    }
    if (S_ISDIR(info.st_mode)) {
        return layer::fail(ERROR_ACCESS_DENIED);
    }
    // The name is removed under the file's gate, so no open can slip in between check and unlink.
    ScopedFd fd(S_ISREG(info.st_mode) ? layer::openForDelete(host) : -1);
    if (fd.get() >= 0) {
        const layer::ShareGate gate(fd.get());
        if (!gate.open() || !layer::deleteAllowed(fd.get())) {
            return layer::fail(ERROR_SHARING_VIOLATION);
        }
        if (::unlink(host.c_str()) != 0) {
            return layer::failFromErrno(host);
        }
        return TRUE;
    }
    if (::unlink(host.c_str()) != 0) {
        return layer::failFromErrno(host);
    }
    return TRUE;
}

namespace quorvane::layer {

namespace {

// Renames under the gates of both names, which are taken in a fixed order so that two opposite
// moves cannot wait on each other. `handleFd`, when not -1, is the descriptor of the handle that
// renames its own file: its own marks then do not count against it.
BOOL renameChecked(const std::string& from, const std::string& to, bool replace,
                   int handleFd = -1) {
    ScopedFd opened(handleFd >= 0 ? -1 : openForDelete(from));
    const int sourceFd = handleFd >= 0 ? handleFd : opened.get();
    ScopedFd target(replace ? openForDelete(to) : -1);
    struct stat sourceInfo {};
    struct stat targetInfo {};
    const bool haveSource = sourceFd >= 0 && ::fstat(sourceFd, &sourceInfo) == 0;
    const bool haveTarget = target.get() >= 0 && ::fstat(target.get(), &targetInfo) == 0;
    if (haveSource && haveTarget && sourceInfo.st_ino == targetInfo.st_ino &&
        sourceInfo.st_dev == targetInfo.st_dev) {
        target.reset(-1);
    }
    const bool sourceFirst = !haveTarget || !haveSource || sourceInfo.st_ino < targetInfo.st_ino;
    const int firstFd = sourceFirst ? sourceFd : target.get();
    const int secondFd = sourceFirst ? target.get() : sourceFd;
    std::optional<ShareGate> first;
    std::optional<ShareGate> second;
    if (firstFd >= 0) {
        first.emplace(firstFd);
    }
    if (secondFd >= 0) {
        second.emplace(secondFd);
    }
    if ((first && !first->open()) || (second && !second->open())) {
        return fail(ERROR_SHARING_VIOLATION);
    }
    if (sourceFd >= 0 && !deleteAllowed(sourceFd)) {
        return fail(ERROR_SHARING_VIOLATION);
    }
    // A handle renames the file it holds; should its name lead elsewhere by now (a change made
    // around the share rules), refuse rather than move another file.
    struct stat named {};
    if (handleFd >= 0 && (::lstat(from.c_str(), &named) != 0 || !haveSource ||
                          named.st_ino != sourceInfo.st_ino || named.st_dev != sourceInfo.st_dev)) {
        return fail(ERROR_ACCESS_DENIED);
    }
    // A file that is open cannot be replaced by a rename, whatever its handles share.
    if (target.get() >= 0 && heldElsewhere(target.get())) {
        return fail(ERROR_ACCESS_DENIED);
    }
    // The host renames a directory only onto a directory. Over a file it takes the file's place
    // by an exchange, and the file, now under the directory's old name, goes.
    if (replace && haveSource && haveTarget && S_ISDIR(sourceInfo.st_mode) &&
        !S_ISDIR(targetInfo.st_mode)) {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) != 0 ||
            ::unlink(from.c_str()) != 0) {
            return failFromErrno(to);
        }
        return TRUE;
    }
    // A rename onto its own name replaces nothing and succeeds.
    const unsigned flags = replace || from == to ? 0 : RENAME_NOREPLACE;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) != 0) {
        if (errno == EEXIST) {
            return fail(ERROR_ALREADY_EXISTS);
        }
        return failFromErrno(::access(from.c_str(), F_OK) != 0 ? from : to);
    }
    return TRUE;
}

// The host name that a rename to `newName` (host form `to`) gives the entry at `from`. Looked up
// without regard to case, a new name can lead back to the entry itself: the entry then takes the
// spelling as given, so that a rename that changes only the case stores the new case.
std::string renameTarget(const std::string& from, const std::string& to,
                         const std::wstring& newName) {
    if (to != from) {
        return to;
    }
    std::wstring full(::GetFullPathNameW(newName.c_str(), 0, nullptr, nullptr), L'\0');
    const DWORD length =
        ::GetFullPathNameW(newName.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    full.resize(length);
    const std::string name = toUtf8(full.substr(full.find_last_of(L'\\') + 1));
    return hostChild(hostParent(from), name);
}

// Makes a rename durable: syncs the directories of both names.
BOOL syncDirectories(const std::string& from, const std::string& to) {
    std::vector<std::string> directories{hostParent(to)};
    if (hostParent(from) != directories.front()) {
        directories.push_back(hostParent(from));
    }
    for (const std::string& directory : directories) {
        ScopedFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd.get() < 0 || ::fsync(fd.get()) != 0) {
            return failFromErrno();
        }
    }
    return TRUE;
}

}  // namespace

}  // namespace quorvane::layer

BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags) {
    namespace layer = quorvane::layer;
    std::string from;
    std::string to;
    if (existingFileName == nullptr || newFileName == nullptr ||
        !layer::toHostPath(existingFileName, from) || !layer::toHostPath(newFileName, to)) {
        return FALSE;
    }
    struct stat info {};
    if (::lstat(from.c_str(), &info) != 0) {
        return layer::failFromErrno(from);
    }
    to = layer::renameTarget(from, to, newFileName);
    const bool replace = (flags & MOVEFILE_REPLACE_EXISTING) != 0;
    if (replace && to != from && ::lstat(to.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        return layer::fail(ERROR_ACCESS_DENIED);
    }
    if (!layer::renameChecked(from, to, replace)) {
        return FALSE;
    }
    if ((flags & MOVEFILE_WRITE_THROUGH) != 0) {
        return layer::syncDirectories(from, to);
    }
    return TRUE;
}

// Only renames are offered: the one use is moving a verified file under its final name through
// the handle that was used to verify it, so that no other file can take its place in between.
// The layer makes such a rename durable at once.
BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS infoClass, LPVOID info,
                                DWORD bufferSize) {
    namespace layer = quorvane::layer;
    auto* object = objectOf<FileObject>(file);
    if (object == nullptr) {
        return FALSE;
    }
    const auto* rename = static_cast<const FILE_RENAME_INFO*>(info);
    if (infoClass != FileRenameInfo || rename == nullptr || bufferSize < sizeof(FILE_RENAME_INFO) ||
        rename->RootDirectory != nullptr ||
        rename->FileNameLength > bufferSize - offsetof(FILE_RENAME_INFO, FileName)) {
        return layer::fail(ERROR_INVALID_PARAMETER);
    }
    if (!object->canDelete() || !object->linkPath().empty()) {
        return layer::fail(ERROR_ACCESS_DENIED);
    }
    const std::wstring newName(rename->FileName, rename->FileNameLength / sizeof(WCHAR));
    std::string to;
    if (!layer::toHostPath(newName, to)) {
        return FALSE;
    }
    const std::string from = object->hostPath();
    to = layer::renameTarget(from, to, newName);
    if (!layer::renameChecked(from, to, rename->ReplaceIfExists != 0, object->fd()) ||
        !layer::syncDirectories(from, to)) {
        return FALSE;
    }
    object->renamedTo(to);
    return TRUE;
}

BOOL CreatePipe(PHANDLE readPipe, PHANDLE writePipe, LPSECURITY_ATTRIBUTES, DWORD) {
    if (readPipe == nullptr || writePipe == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return failFromErrno();
    }
    *readPipe = toHandle(new FileObject(ends[0], FILE_SHARE_READ, {}, false, true));
    *writePipe = toHandle(new FileObject(ends[1], FILE_SHARE_WRITE, {}, false, true));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetHandleInformation(HANDLE handle, DWORD mask, DWORD) {
    if (objectOf<KernelObject>(handle) == nullptr) {
        return FALSE;
    }
    return (mask & ~HANDLE_FLAG_INHERIT) == 0 ? TRUE : fail(ERROR_INVALID_PARAMETER);
}

bool quorvane::layer::hostFileOf(HANDLE handle, HostFile& file) {
    const auto* object = objectOf<FileObject>(handle);
    if (object == nullptr) {
        return false;
    }
    file.fd = object->fd();
    file.link = !object->linkPath().empty();
    return true;
}

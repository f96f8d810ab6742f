// The calls on an open file handle, and a file's attributes by name, over host descriptors.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "platform/posix/base/kernel_object.h"
#include "platform/posix/base/last_error.h"
#include "platform/posix/files/file_objects.h"
#include "platform/posix/files/host_paths.h"
#include "platform/posix/files/share_modes.h"
#include "platform/posix/files/win32_files.h"

namespace quorvane::layer {

namespace {

// Counts 100-nanosecond ticks since 1601 and splits them into two 32-bit halves. One second and
// 250 ns after the start of 1970 gives (1 + 11644473600) * 10000000 + 2 = 116444736010000002; a
// rest below 100 ns is dropped.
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
        // stat follows the link, so a link to a directory carries both flags. When the target is
        // missing or out of reach, only the reparse flag is reported, and no error.
        struct stat target {};
        const bool toDirectory = ::stat(linkPath.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
        return FILE_ATTRIBUTE_REPARSE_POINT | (toDirectory ? FILE_ATTRIBUTE_DIRECTORY : 0);
    }
    if (S_ISDIR(info.st_mode)) {
        return FILE_ATTRIBUTE_DIRECTORY;
    }
    // Only the owner's write bit counts: mode 0644 gives ARCHIVE, and 0444 adds READONLY.
    // Directories have returned above, so their mode never makes them read-only here.
    return (info.st_mode & S_IWUSR) != 0 ? FILE_ATTRIBUTE_ARCHIVE
                                         : FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY;
}

// A write to a pipe whose reader has gone fails on Windows, and only fails: the host raises
// SIGPIPE too, which would end the process. While it lives, the calling thread holds the signal
// back, and a SIGPIPE that its write raised is taken before the signal is let through again.
class PipeSignalHeld {
  public:
    PipeSignalHeld() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
        sigset_t pending;
        pendingBefore_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    }
    PipeSignalHeld(const PipeSignalHeld&) = delete;
    PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;
    ~PipeSignalHeld() {
        const int error = errno;  // the write's, which the caller reports
        if (readerGone_ && !pendingBefore_) {
            const timespec now{};
            while (::sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
        errno = error;
    }
    void readerGone() { readerGone_ = true; }

  private:
    sigset_t pipe_{};
    sigset_t previous_{};
    bool pendingBefore_ = false;
    bool readerGone_ = false;
};

// Writes every byte; on failure the count written so far is in `done`, and errno says why. Only
// a pipe (`mayBePipe`: one of ours, or a standard stream) can raise SIGPIPE, so only its writes
// pay for holding the signal back.
bool writeAllBytes(int fd, LPCVOID buffer, DWORD bytesToWrite, DWORD& done, bool mayBePipe) {
    std::optional<PipeSignalHeld> held;
    if (mayBePipe) {
        held.emplace();
    }
    done = 0;
    while (done < bytesToWrite) {
        const ssize_t put =
            ::write(fd, static_cast<const char*>(buffer) + done, bytesToWrite - done);
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EPIPE && held) {
                held->readerGone();
            }
            return false;
        }
        done += static_cast<DWORD>(put);
    }
    return true;
}

// A pipe delivers what is there as soon as there is something, and its end is an error once
// every writer has gone.
BOOL readSome(int fd, LPVOID buffer, DWORD bytesToRead, DWORD& done) {
    ssize_t got;
    while ((got = ::read(fd, buffer, bytesToRead)) < 0 && errno == EINTR) {
    }
    if (got < 0) {
        return failFromErrno();
    }
    // A read of zero bytes also returns 0, so the count asked for has to tell it from the end of
    // the pipe.
    if (got == 0 && bytesToRead != 0) {
        return fail(ERROR_BROKEN_PIPE);
    }
    done = static_cast<DWORD>(got);
    return TRUE;
}

// A file delivers the whole count unless the end comes first, so a short host read is
// continued and only the end of the file stops it.
BOOL readWhole(int fd, LPVOID buffer, DWORD bytesToRead, DWORD& done) {
    while (done < bytesToRead) {
        const ssize_t got = ::read(fd, static_cast<char*>(buffer) + done, bytesToRead - done);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return failFromErrno();
        }
        // Stopping here leaves `done` short and still succeeds, so a read at the end of a file is
        // TRUE with 0 bytes, where readSome would fail.
        if (got == 0) {
            break;
        }
        done += static_cast<DWORD>(got);
    }
    return TRUE;
}

}  // namespace

bool hostFileOf(HANDLE handle, HostFile& file) {
    const auto* object = objectOf<FileObject>(handle);
    if (object == nullptr) {
        return false;
    }
    file.fd = object->fd();
    file.link = !object->linkPath().empty();
    file.writeDac = object->canWriteDac();
    return true;
}

}  // namespace quorvane::layer

using namespace quorvane::layer;

BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information) {
    auto* object = objectOf<FileObject>(file);
    if (object == nullptr) {
        return FALSE;
    }
    if (information == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    struct stat info {};
    // Asking the descriptor and not the path keeps the answer on the object that was opened, even
    // after its name was moved or deleted.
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
    // The 64-bit inode number is split over two fields: 0x100000002 gives high 1 and low 2.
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

// Reads on from the descriptor's current position. With the position at 60 in a 100-byte file,
// asking for 64 bytes gives 40 and TRUE, and the next call gives 0 and TRUE.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, void* overlapped) {
    auto* object = objectOf<FileObject>(file);
    if (object == nullptr) {
        return FALSE;
    }
    // Cleared before the remaining checks, so that a refused or failed read reports 0 bytes and
    // not the caller's old value.
    if (bytesRead != nullptr) {
        *bytesRead = 0;
    }
    if (overlapped != nullptr || (buffer == nullptr && bytesToRead != 0)) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    if (!object->canRead()) {
        return fail(ERROR_ACCESS_DENIED);
    }
    DWORD done = 0;
    const BOOL read = object->pipe() ? readSome(object->fd(), buffer, bytesToRead, done)
                                     : readWhole(object->fd(), buffer, bytesToRead, done);
    if (read && bytesRead != nullptr) {
        *bytesRead = done;
    }
    return read;
}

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
        const bool written = writeAllBytes(stream->fd(), buffer, bytesToWrite, done, true);
        if (bytesWritten != nullptr) {
            *bytesWritten = done;
        }
        return written ? TRUE : failFromErrno();
    }
    if (!object->canWrite()) {
        return fail(ERROR_ACCESS_DENIED);
    }
    if (!writeAllBytes(object->fd(), buffer, bytesToWrite, done, object->pipe())) {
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

// Moves the one position that ReadFile, WriteFile and SetEndOfFile work from. The distance is
// signed: in a 100-byte file, -10 from FILE_END gives 90, and -101 fails with ERROR_NEGATIVE_SEEK.
// A position past the end is accepted and leaves the size as it is.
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

// Makes the current position the end of the file, so callers place it with SetFilePointerEx first.
// At position 40, a 100-byte file is cut to 40 bytes and a 10-byte file grows to 40, the added
// bytes reading as zero.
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
    // fsync waits for the file's data and metadata, whether or not wrote() has already started
    // part of them.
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
    // lstat stops at the link itself, which lets attributesOf mark it as a reparse point and
    // follow it by name from `host`.
    if (::lstat(host.c_str(), &info) != 0) {
        failFromErrno(host);
        return INVALID_FILE_ATTRIBUTES;
    }
    return attributesOf(info, host);
}

// Neither the security attributes nor the suggested size is used. Each end holds one access, so
// WriteFile refuses the reading end and ReadFile the writing end. The pipe flag sends reads to
// readSome, which does not wait for the full count.
BOOL CreatePipe(PHANDLE readPipe, PHANDLE writePipe, LPSECURITY_ATTRIBUTES, DWORD) {
    if (readPipe == nullptr || writePipe == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    int ends[2];
    // Setting close-on-exec in the same call leaves no moment in which another thread's fork and
    // exec could carry an end into a child. A writing end held there would keep the reader from
    // seeing the end of the pipe.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return failFromErrno();
    }
    *readPipe = toHandle(new FileObject(ends[0], kReadAccess, {}, false, true));
    *writePipe = toHandle(new FileObject(ends[1], kWriteAccess, {}, false, true));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Works on any kernel object, not only files. The flag values are not looked at, only the mask: 0
// and HANDLE_FLAG_INHERIT pass, and any other bit is refused.
BOOL SetHandleInformation(HANDLE handle, DWORD mask, DWORD) {
    if (objectOf<KernelObject>(handle) == nullptr) {
        return FALSE;
    }
    return (mask & ~HANDLE_FLAG_INHERIT) == 0 ? TRUE : fail(ERROR_INVALID_PARAMETER);
}

#include "platform/posix/files/share_modes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "platform/posix/files/win32_files.h"

namespace quorvane::layer {

namespace {

// Bytes [kMarkBase, kMarkBase + 6): "holds read/write/delete", then "denies read/write/delete".
constexpr off_t kMarkBase = INT64_MAX - 64;
constexpr DWORD kKinds[] = {kReadAccess, kWriteAccess, kDeleteAccess};

off_t holdsMark(int index) {
    return kMarkBase + index;
}
off_t deniesMark(int index) {
    return kMarkBase + 3 + index;
}

// True when another open file description holds a mark at `offset`.
bool markedElsewhere(int fd, off_t offset) {
    struct flock probe {};
    // The probe asks for a write lock because that conflicts with the read locks mark() sets; a
    // read probe would pass them. Locks of this descriptor's own open file description do not
    // conflict.
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = offset;
    probe.l_len = 1;
    if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) {
        return false;
    }
    return probe.l_type != F_UNLCK;
}

bool mark(int fd, off_t offset) {
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = offset;
    lock.l_len = 1;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// The directory of this user's gate files, opened once: made by this user and open to no one
// else, so that no other user's process can take a gate. Root's lies in /run, which only root
// may write. Another user's lies in /tmp, where someone else may have taken the name first;
// then -1, and the share checks go without gates.
int gateDirectory() {
    static const int directory = [] {
        const uid_t uid = ::geteuid();
        const std::string path = uid == 0 ? std::string("/run/quorvane-layer")
                                          : "/tmp/quorvane-layer-" + std::to_string(uid);
        ::mkdir(path.c_str(), 0700);
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat info {};
        if (fd < 0 || ::fstat(fd, &info) != 0 || info.st_uid != uid ||
            ((info.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0)) {
            if (fd >= 0) {
                ::close(fd);
            }
            return -1;
        }
        return fd;
    }();
    return directory;
}

}  // namespace

DWORD dataAccessOf(DWORD desiredAccess) {
    DWORD access = 0;
    if ((desiredAccess &
         (GENERIC_ALL | GENERIC_READ | GENERIC_EXECUTE | FILE_READ_DATA | FILE_EXECUTE)) != 0) {
        access |= kReadAccess;
    }
    if ((desiredAccess & (GENERIC_ALL | GENERIC_WRITE | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0) {
        access |= kWriteAccess;
    }
    if ((desiredAccess & (GENERIC_ALL | DELETE)) != 0) {
        access |= kDeleteAccess;
    }
    return access;
}

ShareGate::ShareGate(int fd) {
    const int directory = gateDirectory();
    struct stat info {};
    if (directory < 0 || ::fstat(fd, &info) != 0) {
        open_ = directory < 0;
        return;
    }
    // One gate file per device, and in it the byte at the inode number: two files never share a
    // gate, and a rename's two gates never meet.
    const std::string name = "gate-" + std::to_string(info.st_dev);
    lock_ = ::openat(directory, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock_ < 0) {
        return;
    }
    struct flock gate {};
    gate.l_type = F_WRLCK;
    gate.l_whence = SEEK_SET;
    gate.l_start = static_cast<off_t>(info.st_ino & INT64_MAX);
    gate.l_len = 1;
    // Only this user's own calls hold a gate, each for a few microseconds; one held longer is a
    // process of the layer stopped in a call, which must not stop this one with it.
    constexpr auto kGiveUpAfter = std::chrono::milliseconds(100);
    const auto giveUp = std::chrono::steady_clock::now() + kGiveUpAfter;
    auto pause = std::chrono::microseconds(20);
    for (;;) {
        if (::fcntl(lock_, F_OFD_SETLK, &gate) == 0) {
            open_ = true;
            return;
        }
        if ((errno != EAGAIN && errno != EACCES && errno != EINTR) ||
            std::chrono::steady_clock::now() >= giveUp) {
            return;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(2000));
    }
}

ShareGate::~ShareGate() {
    // Closing the gate file's only descriptor releases its lock.
    if (lock_ >= 0) {
        ::close(lock_);
    }
}

// Checks both directions: opening for reading with only read sharing fails at index 1 if another
// handle holds write access.
bool shareCompatible(int fd, DWORD access, DWORD shareMode) {
    for (int i = 0; i < 3; ++i) {
        if ((access & kKinds[i]) != 0 && markedElsewhere(fd, deniesMark(i))) {
            return false;
        }
        if ((shareMode & kKinds[i]) == 0 && markedElsewhere(fd, holdsMark(i))) {
            return false;
        }
    }
    return true;
}

bool heldElsewhere(int fd) {
    for (int i = 0; i < 3; ++i) {
        if (markedElsewhere(fd, holdsMark(i))) {
            return true;
        }
    }
    return false;
}

// A failure part way leaves the marks already set, which last until the open file description
// closes.
bool markShare(int fd, DWORD access, DWORD shareMode) {
    for (int i = 0; i < 3; ++i) {
        if ((access & kKinds[i]) != 0 && !mark(fd, holdsMark(i))) {
            return false;
        }
        if ((shareMode & kKinds[i]) == 0 && !mark(fd, deniesMark(i))) {
            return false;
        }
    }
    return true;
}

void unmarkShare(int fd) {
    struct flock marks {};
    marks.l_type = F_UNLCK;
    marks.l_whence = SEEK_SET;
    marks.l_start = kMarkBase;
    marks.l_len = 6;
    ::fcntl(fd, F_OFD_SETLK, &marks);
}

}  // namespace quorvane::layer

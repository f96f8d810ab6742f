/*
 * Keeps Windows share modes as locks on six bytes near the top of the offset range: a handle locks
 * one byte for each access it holds and one for each it denies. A caller takes a ShareGate, asks
 * shareCompatible, then calls markShare before letting the gate go; without that order two racing
 * opens could both find the file free. The state lives in the host's locks, not in this process's
 * memory.
 */
#include "platform/posix/files/share_modes.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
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

}  // namespace

DWORD dataAccessOf(DWORD desiredAccess) {
    DWORD access = 0;
    if ((desiredAccess & (GENERIC_ALL | GENERIC_READ | FILE_READ_DATA)) != 0) {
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

ShareGate::ShareGate(int fd) : fd_(fd) {
    // The layer holds a gate for a few microseconds; a gate held longer is another user's flock,
    // which may be held forever and must not hold this call with it.
    constexpr auto kGiveUpAfter = std::chrono::milliseconds(100);
    const auto giveUp = std::chrono::steady_clock::now() + kGiveUpAfter;
    auto pause = std::chrono::microseconds(20);
    for (;;) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
            open_ = true;
            return;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return;
        }
        if (std::chrono::steady_clock::now() >= giveUp) {
            return;
        }
        std::this_thread::sleep_for(pause);
        // The waits grow from 20 microseconds through 40 and 80 up to 1280, then stay at 2000.
        pause = std::min(pause * 2, std::chrono::microseconds(2000));
    }
}

ShareGate::~ShareGate() {
    if (open_) {
        ::flock(fd_, LOCK_UN);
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

}  // namespace quorvane::layer

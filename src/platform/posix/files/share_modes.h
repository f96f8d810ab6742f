#pragma once

// Windows share modes between handles of one file, for every process of the host. Each handle
// with data access marks what it holds and what it denies with shared open-file-description
// locks on bytes far beyond any data, so the marks vanish when its descriptor closes or its
// process dies.

#include "platform/posix/files/win32_files.h"

namespace quorvane::layer {

// The data access a handle holds, one bit for each kind that a share mode can allow or deny.
// They are the FILE_SHARE_* bits of the same kind, so that an access and a share mode compare
// bit for bit.
inline constexpr DWORD kReadAccess = FILE_SHARE_READ;
inline constexpr DWORD kWriteAccess = FILE_SHARE_WRITE;
inline constexpr DWORD kDeleteAccess = FILE_SHARE_DELETE;

// The data access of a desired-access mask (kReadAccess, kWriteAccess, kDeleteAccess).
DWORD dataAccessOf(DWORD desiredAccess);

// Serialises share checks on one file between racing opens, deletes and renames: an exclusive
// flock on `fd`, released when the gate ends. Windows never waits on a share mode, and anyone
// who can open the file for reading can flock it too, so the gate is tried without blocking and
// given up after a bounded few milliseconds: then open() is false, and the caller fails as for a
// share conflict (ERROR_SHARING_VIOLATION).
class ShareGate {
  public:
    explicit ShareGate(int fd);
    ~ShareGate();
    ShareGate(const ShareGate&) = delete;
    ShareGate& operator=(const ShareGate&) = delete;

    bool open() const { return open_; }

  private:
    int fd_;
    bool open_ = false;
};

// True when a new handle with `access` (as dataAccessOf gives it) and `shareMode` can coexist with
// every other descriptor's marks on the file. `fd` must be readable and hold no marks; call under a
// gate.
bool shareCompatible(int fd, DWORD access, DWORD shareMode);

// True when another descriptor holds any data access to the file. Call under a gate.
bool heldElsewhere(int fd);

// Marks `fd` as holding `access` and denying what `shareMode` leaves out. False with errno set
// when the host refuses a lock.
bool markShare(int fd, DWORD access, DWORD shareMode);

}  // namespace quorvane::layer

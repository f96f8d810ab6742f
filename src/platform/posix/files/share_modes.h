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

// The data access of a desired-access mask (kReadAccess, kWriteAccess, kDeleteAccess). Execute
// (for a directory, traverse) access takes part in sharing as reading does.
DWORD dataAccessOf(DWORD desiredAccess);

// Serialises share checks on one file between racing opens, deletes and renames: an exclusive
// open-file-description lock on the byte at the file's inode number in a gate file of the
// device, in a directory that only this user may open, released when the gate ends. No other
// user's process can take it, whatever it may read. A gate is held for microseconds, so it is
// tried without blocking and given up after a bounded few milliseconds, when a process of the
// layer's own stopped while holding it: then open() is false, and the caller fails as for a
// share conflict (ERROR_SHARING_VIOLATION). Where this user has no private gate directory the
// gate is always open, and the checks rely on marking before checking (markShare).
class ShareGate {
  public:
    explicit ShareGate(int fd);
    ~ShareGate();
    ShareGate(const ShareGate&) = delete;
    ShareGate& operator=(const ShareGate&) = delete;

    bool open() const { return open_; }

  private:
    int lock_ = -1;  // the descriptor of the gate file that holds the lock
    bool open_ = false;
};

// True when a new handle with `access` (as dataAccessOf gives it) and `shareMode` can coexist with
// every other descriptor's marks on the file; the marks of `fd` itself do not count. `fd` must be
// readable; call under a gate.
bool shareCompatible(int fd, DWORD access, DWORD shareMode);

// True when another descriptor holds any data access to the file. Call under a gate.
bool heldElsewhere(int fd);

// Marks `fd` as holding `access` and denying what `shareMode` leaves out. False with errno set
// when the host refuses a lock. An open marks before it checks (shareCompatible): an open of
// another user, under another gate, that races it then sees its marks, so that of two
// conflicting opens at worst both fail, never both succeed.
bool markShare(int fd, DWORD access, DWORD shareMode);

// Removes every mark of `fd`. Call under a gate.
void unmarkShare(int fd);

}  // namespace quorvane::layer

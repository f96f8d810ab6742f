#pragma once

#include <sys/types.h>

#include <string>

#include "platform/win32.h"

namespace quorvane::test {

// Keeps `path` open in a child process, through the layer, until the holder ends: what another
// process holding the file (a launcher reading it, a second run) does to this one. The child
// opens it with the given access, disposition and sharing, reports on a pipe and waits for the
// pipe back to close.
class HeldByChild {
  public:
    HeldByChild(const std::wstring& path, DWORD access, DWORD disposition, DWORD shareMode);
    ~HeldByChild() { end(); }
    HeldByChild(const HeldByChild&) = delete;
    HeldByChild& operator=(const HeldByChild&) = delete;

    // Whether the child's CreateFileW gave it a handle.
    bool opened() const { return opened_; }

    // Lets the child exit, which closes its handle, and waits for it.
    void end();

  private:
    pid_t child_ = -1;
    int release_ = -1;
    bool opened_ = false;
};

}  // namespace quorvane::test

#pragma once

// The file handles of this layer: the object each one points to, and the host side of it for
// the calls that judge the object a handle holds rather than whatever a name leads to now.

#include <fcntl.h>

#include <cstddef>
#include <string>
#include <utility>

#include "platform/posix/base/host_handles.h"
#include "platform/posix/base/kernel_object.h"
#include "platform/posix/base/win32_base.h"
#include "platform/posix/files/share_modes.h"

namespace quorvane::layer {

class FileObject final : public KernelObject {
  public:
    FileObject(int fd, DWORD dataAccess, std::string hostPath, bool link, bool pipe = false)
        : fd_(fd),
          dataAccess_(dataAccess),
          hostPath_(std::move(hostPath)),
          link_(link),
          pipe_(pipe) {}

    int fd() const { return fd_.get(); }
    bool canRead() const { return (dataAccess_ & kReadAccess) != 0; }
    bool canWrite() const { return (dataAccess_ & kWriteAccess) != 0; }
    bool canDelete() const { return (dataAccess_ & kDeleteAccess) != 0; }
    // The host path the handle was opened by, or renamed to.
    const std::string& hostPath() const { return hostPath_; }
    void renamedTo(std::string hostPath) { hostPath_ = std::move(hostPath); }
    // The host path of a symbolic link opened as itself; empty for every other handle.
    std::string linkPath() const { return link_ ? hostPath_ : std::string(); }
    // One end of an anonymous pipe.
    bool pipe() const { return pipe_; }
    // Whether the handle was opened for changing the object's DACL (WRITE_DAC).
    bool canWriteDac() const { return writeDac_; }
    void grantWriteDac() { writeDac_ = true; }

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
    DWORD dataAccess_;  // the data access it holds (dataAccessOf)
    std::string hostPath_;
    bool link_;
    bool pipe_;
    bool writeDac_ = false;
    std::size_t unstarted_ = 0;  // bytes written since write-back was last started
};

struct HostFile {
    int fd = -1;            // may be an O_PATH descriptor: fstat works, data and xattr calls do not
    bool link = false;      // a symbolic link opened as itself
    bool writeDac = false;  // opened with WRITE_DAC
};

// False (with ERROR_INVALID_HANDLE set) when `handle` is no file handle of this layer.
bool hostFileOf(HANDLE handle, HostFile& file);

}  // namespace quorvane::layer

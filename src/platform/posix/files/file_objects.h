#pragma once

// The host side of a file handle of this layer, for the calls that judge the object a handle
// holds rather than whatever a name leads to now.

#include "platform/posix/base/win32_base.h"

namespace quorvane::layer {

struct HostFile {
    int fd = -1;        // may be an O_PATH descriptor: fstat works, data and xattr calls do not
    bool link = false;  // a symbolic link opened as itself
};

// False (with ERROR_INVALID_HANDLE set) when `handle` is no file handle of this layer.
bool hostFileOf(HANDLE handle, HostFile& file);

}  // namespace quorvane::layer

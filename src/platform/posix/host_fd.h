#pragma once

// A host file descriptor as a scope object.

#include <unistd.h>

#include <cerrno>

#include "platform/unique_handle.h"

namespace quorvane::layer {

struct HostFdTraits {
    using Value = int;
    static Value empty() noexcept { return -1; }
    static void close(Value fd) noexcept {
        const int saved = errno;
        ::close(fd);
        errno = saved;
    }
};
using ScopedFd = UniqueHandle<HostFdTraits>;

}  // namespace quorvane::layer

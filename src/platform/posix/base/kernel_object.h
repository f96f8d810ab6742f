#pragma once

#include "platform/posix/base/win32_base.h"

namespace quorvane::layer {

// Every HANDLE of the layer (files, events) points to one of these; CloseHandle deletes it.
class KernelObject {
  public:
    virtual ~KernelObject() = default;
};

// An object WaitForSingleObject can wait on: an event, a process.
class WaitableObject : public KernelObject {
  public:
    // Whether the object is signalled now; an auto-reset event that is becomes unsignalled.
    virtual bool takeSignal() = 0;
};

// A standard stream of the process (GetStdHandle): whatever descriptor the process was given.
class StandardStream final : public KernelObject {
  public:
    explicit StandardStream(int fd) : fd_(fd) {}
    int fd() const { return fd_; }

  private:
    int fd_;
};

inline HANDLE toHandle(KernelObject* object) {
    return object;
}

// The object behind `handle` when it is of type T, else null (with ERROR_INVALID_HANDLE set).
template <typename T>
T* objectOf(HANDLE handle) {
    T* object = nullptr;
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
        object = dynamic_cast<T*>(static_cast<KernelObject*>(handle));
    }
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return object;
}

}  // namespace quorvane::layer

#pragma once

#include <utility>

#include "platform/win32.h"

namespace quorvane {

// Owns one OS handle of the kind that Traits describes (its empty value, its close call and, where
// a kind has more than one value that is no handle, `isHandle`) and closes it when the owner ends,
// also while an exception passes. Move-only. Closing never disturbs the thread's last error, so a
// failure can still be read after the handle is gone.
template <typename Traits>
class UniqueHandle {
  public:
    using Value = typename Traits::Value;

    UniqueHandle() noexcept : value_(Traits::empty()) {}
    explicit UniqueHandle(Value value) noexcept : value_(value) {}
    UniqueHandle(UniqueHandle&& other) noexcept : value_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        reset(other.release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    Value get() const noexcept { return value_; }
    bool valid() const noexcept { return isHandle(value_); }

    // Gives up ownership without closing.
    [[nodiscard]] Value release() noexcept { return std::exchange(value_, Traits::empty()); }

    // Closes the current handle, if any, and takes ownership of `value`.
    void reset(Value value = Traits::empty()) noexcept {
        const Value old = std::exchange(value_, value);
        if (isHandle(old)) {
            const DWORD lastError = ::GetLastError();
            Traits::close(old);
            ::SetLastError(lastError);
        }
    }

    // Closes the current handle and returns the slot, for calls that hand out a new handle
    // through an out-parameter.
    Value* put() noexcept {
        reset();
        return &value_;
    }

  private:
    static bool isHandle(Value value) noexcept {
        if constexpr (requires { Traits::isHandle(value); }) {
            return Traits::isHandle(value);
        } else {
            return value != Traits::empty();
        }
    }

    Value value_;
};

// CreateFileW fails with INVALID_HANDLE_VALUE; a null file handle is no handle either.
struct FileHandleTraits {
    using Value = HANDLE;
    static Value empty() noexcept { return INVALID_HANDLE_VALUE; }
    static bool isHandle(Value value) noexcept {
        return value != nullptr && value != INVALID_HANDLE_VALUE;
    }
    static void close(Value value) noexcept { ::CloseHandle(value); }
};

// OpenEventW, CreateEventW and CreateProcessW give null where they made nothing. The value
// INVALID_HANDLE_VALUE is the current process's pseudo-handle there, so it must never stand for
// "empty": a wait on it would answer for the process, not for a missing event.
struct NullEmptyHandleTraits {
    using Value = HANDLE;
    static Value empty() noexcept { return nullptr; }
    static void close(Value value) noexcept { ::CloseHandle(value); }
};

struct WinHttpHandleTraits {
    using Value = HINTERNET;
    static Value empty() noexcept { return nullptr; }
    static void close(Value value) noexcept { ::WinHttpCloseHandle(value); }
};

struct BCryptAlgorithmTraits {
    using Value = BCRYPT_ALG_HANDLE;
    static Value empty() noexcept { return nullptr; }
    static void close(Value value) noexcept { ::BCryptCloseAlgorithmProvider(value, 0); }
};

struct BCryptHashTraits {
    using Value = BCRYPT_HASH_HANDLE;
    static Value empty() noexcept { return nullptr; }
    static void close(Value value) noexcept { ::BCryptDestroyHash(value); }
};

template <typename Pointer>
struct LocalMemoryTraits {
    using Value = Pointer;
    static Value empty() noexcept { return nullptr; }
    static void close(Value value) noexcept { ::LocalFree(value); }
};

template <typename Pointer>
struct CoTaskMemoryTraits {
    using Value = Pointer;
    static Value empty() noexcept { return nullptr; }
    static void close(Value value) noexcept { ::CoTaskMemFree(value); }
};

using FileHandle = UniqueHandle<FileHandleTraits>;
using EventHandle = UniqueHandle<NullEmptyHandleTraits>;
using ProcessHandle = UniqueHandle<NullEmptyHandleTraits>;  // processes and their threads
using WinHttpHandle = UniqueHandle<WinHttpHandleTraits>;
using BCryptAlgorithm = UniqueHandle<BCryptAlgorithmTraits>;
using BCryptHash = UniqueHandle<BCryptHashTraits>;
template <typename Pointer>
using LocalMemory = UniqueHandle<LocalMemoryTraits<Pointer>>;
template <typename Pointer>
using CoTaskMemory = UniqueHandle<CoTaskMemoryTraits<Pointer>>;

}  // namespace quorvane

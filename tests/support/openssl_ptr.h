#pragma once

namespace quorvane::test {

// Owns an OpenSSL object and frees it with its own free function.
template <auto Free>
struct OpenSslDeleter {
    template <typename T>
    void operator()(T* p) const noexcept {
        Free(p);
    }
};

}  // namespace quorvane::test

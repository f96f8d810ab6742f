#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/win32.h"

namespace quorvane::test {

// The full path of `path` through the two-call convention, the size first and then the text;
// an error as "<error N>", so that a comparison shows it.
inline std::wstring fullPath(const std::wstring& path) {
    const DWORD needed = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (needed == 0) {
        return L"<error " + std::to_wstring(::GetLastError()) + L">";
    }
    std::wstring full(needed, L'\0');
    const DWORD length = ::GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
    EXPECT_EQ(length + 1, needed)
        << "the size asked for includes the terminator, the result does not";
    full.resize(length);
    return full;
}

}  // namespace quorvane::test

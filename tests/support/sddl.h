#pragma once

#include <gtest/gtest.h>

#include "platform/unique_handle.h"
#include "platform/win32.h"

namespace quorvane::test {

// The self-relative descriptor that `sddl` describes, and its size where `size` asks for it.
// Empty, with the test failed, where the text is refused: the caller asserts that it holds one.
inline LocalMemory<PSECURITY_DESCRIPTOR> descriptorFromSddl(const wchar_t* sddl,
                                                            ULONG* size = nullptr) {
    LocalMemory<PSECURITY_DESCRIPTOR> descriptor;
    EXPECT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1,
                                                                       descriptor.put(), size))
        << "error " << ::GetLastError();
    return descriptor;
}

}  // namespace quorvane::test

#pragma once

#include <gtest/gtest.h>

#include <string>

#include "status/stream_writer.h"

namespace quorvane::test {

// Ends a capture begun with testing::internal::CaptureStdout and returns what was printed: the
// program writes standard output from a thread of its own, so the records offered so far are
// waited for first.
inline std::string endStdoutCapture() {
    EXPECT_TRUE(standardOutput().waitUntilWritten(10000)) << "standard output did not drain";
    return testing::internal::GetCapturedStdout();
}

}  // namespace quorvane::test

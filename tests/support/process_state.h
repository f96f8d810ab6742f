#pragma once

#include <gtest/gtest.h>

#include "common/download_context.h"
#include "common/release_descriptor.h"

namespace quorvane::test {

// Gives each test the process-wide records as a new process has them, and puts them back after.
class ProcessStateTest : public ::testing::Test {
  protected:
    ProcessStateTest() : savedDescriptor_(descriptor()) { context() = DownloadContext{}; }
    ~ProcessStateTest() override {
        descriptor() = savedDescriptor_;
        context() = DownloadContext{};
    }

    // Makes the process-wide descriptor describe a payload of `size` bytes with `digest`, at the
    // build's own address.
    static void useRelease(const std::wstring& digest, std::uint64_t size) {
        descriptor().expectedDigest = digest;
        descriptor().expectedSize = size;
    }

  private:
    ReleaseDescriptor savedDescriptor_;
};

}  // namespace quorvane::test

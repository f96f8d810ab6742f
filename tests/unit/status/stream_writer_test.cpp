// The stream writer behind a reader that has stopped: which texts it keeps for when the reader
// comes back, and in which order they go out.

#include "status/stream_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace quorvane {
namespace {

// Standard error of this process on a pipe whose far end the test reads, for as long as it
// lives; the writer under test writes through the layer's standard handle, which is that
// descriptor.
class StandardErrorOnAPipe {
  public:
    StandardErrorOnAPipe() {
        EXPECT_EQ(::pipe(ends_), 0);
        saved_ = ::dup(STDERR_FILENO);
        EXPECT_GE(::dup2(ends_[1], STDERR_FILENO), 0);
    }
    ~StandardErrorOnAPipe() {
        restore();
        ::close(ends_[0]);
    }

    // Gives standard error back and closes this end's copy of the pipe, so that the reader
    // sees the end of what was written.
    void restore() {
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            ::close(ends_[1]);
            saved_ = -1;
        }
    }

    int readEnd() const { return ends_[0]; }

  private:
    int ends_[2] = {-1, -1};
    int saved_ = -1;
};

// A text far larger than a pipe holds keeps the writer in its write until the reader drains
// the pipe. Meanwhile records 1 to 20 are offered: the writer keeps the newest eight, and
// once the reader is back they follow the large text, oldest first.
TEST(StreamWriterTest, AStalledReaderFindsTheNewestRecordsInOrder) {
    StandardErrorOnAPipe pipe;
    // Never destroyed, as the program's writers are: its thread outlives the test.
    auto* writer = new StreamWriter(STD_ERROR_HANDLE);
    const std::string large(4 * 1024 * 1024, 'x');
    writer->offer(large);

    // One byte of the large text shows that the writer has taken it and is blocked in its
    // write: the pipe cannot hold the rest.
    char first = 0;
    ASSERT_EQ(::read(pipe.readEnd(), &first, 1), 1);
    for (int record = 1; record <= 20; ++record) {
        writer->offer("record " + std::to_string(record) + "\n");
    }

    std::string drained(1, first);
    std::thread reader([&] {
        char block[65536];
        for (;;) {
            const ssize_t count = ::read(pipe.readEnd(), block, sizeof block);
            if (count <= 0) {
                return;
            }
            drained.append(block, static_cast<std::size_t>(count));
        }
    });
    const bool written = writer->waitUntilWritten(30000);
    pipe.restore();
    reader.join();

    ASSERT_TRUE(written) << "the writer never caught up with a reader that drains";
    ASSERT_GE(drained.size(), large.size());
    EXPECT_EQ(drained.substr(0, large.size()), large);
    EXPECT_EQ(drained.substr(large.size()),
              "record 13\nrecord 14\nrecord 15\nrecord 16\nrecord 17\nrecord 18\nrecord 19\n"
              "record 20\n");
}

}  // namespace
}  // namespace quorvane

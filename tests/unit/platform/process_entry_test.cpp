// The layer's process entry, which both the program and the launcher start through.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cwchar>

#include "platform/posix/base/text.h"

namespace quorvane::test {
namespace {

// Writes through the C runtime, as the launcher shows its progress, and says how that went:
// 0 when the write failed because the reader has gone.
int writeProgress(int argc, const wchar_t* const* argv) {
    if (argc != 2 || std::wcscmp(argv[1], L"--fetch") != 0) {
        return 2;
    }
    std::printf("exit status 0 (the mode succeeded)\n");
    return std::fflush(stdout) == EOF && errno == EPIPE ? 0 : 1;
}

// On Windows the write fails and the process goes on; SIGPIPE would end it instead.
TEST(ProcessEntryTest, AStandardOutputWhoseReaderHasGoneFailsTheWriteAndNotTheProcess) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        char program[] = "launcher";
        char option[] = "--fetch";
        char* argv[] = {program, option, nullptr};
        ::_exit(layer::runWithWideArguments(2, argv, writeProgress));
    }
    ::close(fds[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quorvane::test

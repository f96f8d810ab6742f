// The layer's process entry, which both the program and the launcher start through.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cwchar>
#include <string>

#include "platform/posix/base/text.h"
#include "platform/win32.h"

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

// The layer's entry ignores SIGPIPE for its own process only: a host program it starts gets the
// signal's default, so a child writing into a pipe without a reader ends by it, as it would
// started from a shell.
TEST(ProcessEntryTest, AChildStartsWithSigpipeAtItsDefault) {
    struct sigaction previous {};
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    ASSERT_TRUE(::CreatePipe(&read, &write, nullptr, 0));
    ASSERT_TRUE(::CloseHandle(read));
    // tests/support/tools/echo_arguments.cpp, beside this executable: "-" writes to stdout.
    std::wstring line = L"echo-arguments - 7 record";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write;
    PROCESS_INFORMATION child{};
    const BOOL started = ::CreateProcessW(L"echo-arguments", line.data(), nullptr, nullptr, TRUE,
                                          CREATE_NO_WINDOW, nullptr, nullptr, &startup, &child);
    ::sigaction(SIGPIPE, &previous, nullptr);
    ::CloseHandle(write);
    ASSERT_TRUE(started) << ::GetLastError();
    ::CloseHandle(child.hThread);
    EXPECT_EQ(::WaitForSingleObject(child.hProcess, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD code = 0;
    EXPECT_TRUE(::GetExitCodeProcess(child.hProcess, &code));
    EXPECT_EQ(code, 128u + SIGPIPE);
    ::CloseHandle(child.hProcess);
}

}  // namespace
}  // namespace quorvane::test

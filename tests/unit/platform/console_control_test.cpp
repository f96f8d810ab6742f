// The layer's console control: SIGINT as a Ctrl-C, which a handler may take, and SIGTERM as the
// close of the console, which ends the process once its handlers have run, whatever they
// return, as Windows ends a process whose console is closed.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/win32.h"

namespace quorvane::test {
namespace {

int reportFd = -1;
BOOL handlerAnswer = TRUE;

BOOL WINAPI reportingHandler(DWORD type) {
    const char byte = static_cast<char>('0' + type);
    [[maybe_unused]] const ssize_t written = ::write(reportFd, &byte, 1);
    return handlerAnswer;
}

// The next byte from `fd` within `milliseconds`, or 0.
char nextByte(int fd, int milliseconds = 10000) {
    pollfd ready{fd, POLLIN, 0};
    char byte = 0;
    if (::poll(&ready, 1, milliseconds) == 1 && ::read(fd, &byte, 1) == 1) {
        return byte;
    }
    return 0;
}

// The child's wait status once it has ended within a few seconds, or -1 while it runs on.
int endedWithin(pid_t child, int milliseconds) {
    for (int waited = 0; waited <= milliseconds; waited += 10) {
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child) {
            return status;
        }
        ::usleep(10000);
    }
    return -1;
}

// Judges how the child ended: by `signal` within a few seconds when `endsBySignal`; else still
// running after a moment to show it runs on, then ended here.
void expectEnd(pid_t child, bool endsBySignal, int signal) {
    const int status = endedWithin(child, endsBySignal ? 10000 : 300);
    if (endsBySignal) {
        ASSERT_NE(status, -1) << "still running";
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), signal);
    } else {
        EXPECT_EQ(status, -1) << "ended";
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
}

// A close ends the process once its handler has run, whatever it returns; a Ctrl-C ends it only
// when the handler does not take it. A null handler makes the process ignore Ctrl-C: its handlers
// do not see it and it runs on; a close still reaches them. With FALSE, Ctrl-C is taken again.
TEST(ConsoleControl, CloseEndsTheProcessOnceItsHandlerReturns) {
    struct Case {
        const char* name;
        int signal;
        BOOL answer;
        std::vector<BOOL> nullHandler;  // the calls with a null handler, in order
        char reported;                  // what the handler saw: '0' Ctrl-C, '2' close, 0 nothing
        bool endsByIt;                  // the process ends by the signal; otherwise it runs on
    };
    const std::vector<Case> cases{
        {"close, handler returns TRUE", SIGTERM, TRUE, {}, '2', true},
        {"close, handler returns FALSE", SIGTERM, FALSE, {}, '2', true},
        {"Ctrl-C, handler returns TRUE", SIGINT, TRUE, {}, '0', false},
        {"Ctrl-C, handler returns FALSE", SIGINT, FALSE, {}, '0', true},
        {"Ctrl-C ignored", SIGINT, FALSE, {TRUE}, 0, false},
        {"Ctrl-C taken again", SIGINT, FALSE, {TRUE, FALSE}, '0', true},
        {"a close while Ctrl-C is ignored", SIGTERM, FALSE, {TRUE}, '2', true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            reportFd = fds[1];
            handlerAnswer = c.answer;
            ::SetConsoleCtrlHandler(reportingHandler, TRUE);
            for (const BOOL ignore : c.nullHandler) {
                if (!::SetConsoleCtrlHandler(nullptr, ignore)) {
                    ::_exit(3);
                }
            }
            const char ready = 'r';
            [[maybe_unused]] const ssize_t written = ::write(reportFd, &ready, 1);
            ::Sleep(30000);
            ::_exit(0);
        }
        ::close(fds[1]);
        EXPECT_EQ(nextByte(fds[0]), 'r');
        ASSERT_EQ(::kill(child, c.signal), 0);
        // Nothing reported is given a moment to show it stays so.
        EXPECT_EQ(nextByte(fds[0], c.reported != 0 ? 10000 : 300), c.reported);
        expectEnd(child, c.endsByIt, c.signal);
        ::close(fds[0]);
    }
}

// A child started while the process ignores Ctrl-C ignores it too; one started after the
// process takes Ctrl-C again does not.
TEST(ConsoleControl, ChildrenStartedWhileCtrlCIsIgnoredIgnoreItToo) {
    struct Case {
        const char* name;
        BOOL ignoring;
        bool runsOn;
    };
    const std::vector<Case> cases{
        {"started while ignoring", TRUE, true},
        {"started after taking Ctrl-C again", FALSE, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(::SetConsoleCtrlHandler(nullptr, c.ignoring));
        // tests/support/tools/echo_arguments.cpp, beside this executable: it waits a minute.
        std::wstring line = L"echo-arguments /dev/null sleep";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION child{};
        const BOOL started = ::CreateProcessW(L"echo-arguments", line.data(), nullptr, nullptr,
                                              FALSE, CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW,
                                              nullptr, nullptr, &startup, &child);
        ::SetConsoleCtrlHandler(nullptr, FALSE);
        ASSERT_TRUE(started) << ::GetLastError();
        ::CloseHandle(child.hThread);
        ASSERT_EQ(::kill(static_cast<pid_t>(child.dwProcessId), SIGINT), 0);
        if (c.runsOn) {
            EXPECT_EQ(::WaitForSingleObject(child.hProcess, 300), static_cast<DWORD>(WAIT_TIMEOUT));
            ::TerminateProcess(child.hProcess, 9);
        }
        EXPECT_EQ(::WaitForSingleObject(child.hProcess, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
        DWORD code = 0;
        EXPECT_TRUE(::GetExitCodeProcess(child.hProcess, &code));
        EXPECT_EQ(code, c.runsOn ? 9u : 128u + SIGINT);
        ::CloseHandle(child.hProcess);
    }
}

}  // namespace
}  // namespace quorvane::test

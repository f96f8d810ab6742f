// Child processes as the launcher starts them: the command line as the child's C runtime splits
// it, exit codes, termination, suspended start and kill-on-close jobs; the console control handlers
// and the random generator it uses.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "platform/unique_handle.h"
#include "platform/win32.h"
#include "scratch_files.h"

namespace quorvane::test {
namespace {

// The child: tests/support/tools/echo_arguments.cpp, beside this executable in the build
// tree, which is the current directory on both builds.
constexpr const wchar_t* kChild = L"echo-arguments" QUORVANE_EXE_SUFFIX;

class ProcessTest : public ScratchFiles {
  protected:
    // Starts the child with `rest` appended to its command line as it is.
    ProcessHandle startChild(const std::wstring& file, const std::wstring& exitCode,
                             const std::wstring& rest) {
        std::wstring line =
            std::wstring(L"\"") + kChild + L"\" " + file + L" " + exitCode + L" " + rest;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION child{};
        const BOOL started = ::CreateProcessW(kChild, line.data(), nullptr, nullptr, FALSE,
                                              CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW, nullptr,
                                              nullptr, &startup, &child);
        EXPECT_TRUE(started) << ::GetLastError();
        if (!started) {
            return ProcessHandle{};
        }
        ::CloseHandle(child.hThread);
        return ProcessHandle(child.hProcess);
    }

    // The exit code once the child has ended, waited for at most 30 s; STILL_ACTIVE if it runs
    // on. The process handle is signalled when the child ends.
    static DWORD exitCodeAtEnd(HANDLE process) {
        EXPECT_EQ(::WaitForSingleObject(process, 30000), WAIT_OBJECT_0) << ::GetLastError();
        DWORD code = STILL_ACTIVE;
        EXPECT_TRUE(::GetExitCodeProcess(process, &code)) << ::GetLastError();
        return code;
    }
};

TEST_F(ProcessTest, ChildGetsItsCommandLineSplitAsItsRuntimeDoes) {
    struct Case {
        const char* name;
        std::wstring rest;  // the command line after the child's own arguments
        std::string lines;  // the arguments the child received, one per line
    };
    const std::vector<Case> cases{
        {"spaces and tabs separate", L"one two\tthree", "one\ntwo\nthree\n"},
        {"quotes keep spaces", L"\"with space\" x", "with space\nx\n"},
        {"quotes in the middle of a word", L"a\"b c\"d", "ab cd\n"},
        {"backslashes before no quote stay", L"a\\\\b c\\", "a\\\\b\nc\\\n"},
        {"a backslash escapes a quote", L"say\\\"hi\\\"", "say\"hi\"\n"},
        {"two backslashes before a closing quote are one", L"\"dir\\\\\" next", "dir\\\nnext\n"},
        {"an empty quoted argument", L"\"\" x", "\nx\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring file = scratch(L"arguments.txt");
        const ProcessHandle child = startChild(file, L"7", c.rest);
        ASSERT_TRUE(child.valid());
        EXPECT_EQ(exitCodeAtEnd(child.get()), 7u);
        EXPECT_EQ(contents(file), c.lines);
    }
}

TEST_F(ProcessTest, TerminatedChildEndsWithTheGivenCode) {
    const std::wstring file = scratch(L"arguments.txt");
    const ProcessHandle child = startChild(file, L"sleep", L"");
    ASSERT_TRUE(child.valid());
    // Running once it has written its file, and still running.
    for (int i = 0; i < 3000 && contents(file).rfind("<error", 0) == 0; ++i) {
        ::Sleep(10);
    }
    DWORD code = 0;
    ASSERT_TRUE(::GetExitCodeProcess(child.get(), &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(::WaitForSingleObject(child.get(), 50), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(::TerminateProcess(child.get(), 9)) << ::GetLastError();
    EXPECT_EQ(exitCodeAtEnd(child.get()), 9u);
}

// The launcher's way to take a child's output: an anonymous pipe per stream whose write end only
// the child holds, read until every writer has gone.
TEST_F(ProcessTest, ChildWritesItsStandardStreamsIntoPipes) {
    struct Pipe {
        FileHandle read;
        FileHandle write;
    };
    const auto makePipe = [] {
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE read = nullptr;
        HANDLE write = nullptr;
        EXPECT_TRUE(::CreatePipe(&read, &write, &inheritable, 0)) << ::GetLastError();
        Pipe pipe{FileHandle(read), FileHandle(write)};
        EXPECT_TRUE(::SetHandleInformation(pipe.read.get(), HANDLE_FLAG_INHERIT, 0))
            << ::GetLastError();
        return pipe;
    };
    // All of a pipe, and the error of the read that found its end. The child's C runtime ends
    // the lines of its text streams with CR LF on Windows: the CRs are dropped.
    const auto readToEnd = [](HANDLE pipe, DWORD& endError) {
        std::string text;
        char buffer[64];
        DWORD got = 0;
        while (::ReadFile(pipe, buffer, static_cast<DWORD>(sizeof buffer), &got, nullptr)) {
            for (DWORD i = 0; i < got; ++i) {
                if (buffer[i] != '\r') {
                    text += buffer[i];
                }
            }
        }
        endError = ::GetLastError();
        return text;
    };
    Pipe out = makePipe();
    Pipe err = makePipe();
    std::wstring line = std::wstring(L"\"") + kChild + L"\" - 7 one \"two words\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out.write.get();
    startup.hStdError = err.write.get();
    PROCESS_INFORMATION child{};
    ASSERT_TRUE(::CreateProcessW(kChild, line.data(), nullptr, nullptr, TRUE,
                                 CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW, nullptr, nullptr,
                                 &startup, &child))
        << ::GetLastError();
    const ProcessHandle process(child.hProcess);
    const ProcessHandle thread(child.hThread);
    out.write.reset();
    err.write.reset();
    DWORD outEnd = 0;
    DWORD errEnd = 0;
    // Short enough to fit the pipes' buffers: one after the other cannot block the child.
    EXPECT_EQ(readToEnd(out.read.get(), outEnd), "one\ntwo words\n");
    EXPECT_EQ(readToEnd(err.read.get(), errEnd), "the error line\n");
    EXPECT_EQ(outEnd, static_cast<DWORD>(ERROR_BROKEN_PIPE));
    EXPECT_EQ(errEnd, static_cast<DWORD>(ERROR_BROKEN_PIPE));
    EXPECT_EQ(exitCodeAtEnd(process.get()), 7u);
}

// A setup program's way to keep the program from outliving it: started suspended, so that it
// runs nothing before it is in the job, then resumed; closing a job that kills on close ends it.
TEST_F(ProcessTest, AKillOnCloseJobEndsItsProcessWhenItsHandleCloses) {
    struct Case {
        const char* name;
        DWORD limits;
        bool endsOnClose;
    };
    const Case cases[] = {
        {"kill on close", JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE, true},
        {"no limit", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring file = scratch(L"arguments.txt");
        std::wstring line = std::wstring(L"\"") + kChild + L"\" " + file + L" sleep started";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION child{};
        ASSERT_TRUE(::CreateProcessW(kChild, line.data(), nullptr, nullptr, FALSE,
                                     CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW | CREATE_SUSPENDED,
                                     nullptr, nullptr, &startup, &child))
            << ::GetLastError();
        const ProcessHandle process(child.hProcess);
        const ProcessHandle thread(child.hThread);
        UniqueHandle<NullEmptyHandleTraits> job(::CreateJobObjectW(nullptr, nullptr));
        ASSERT_TRUE(job.valid()) << ::GetLastError();
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = c.limits;
        ASSERT_TRUE(::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                              sizeof limits))
            << ::GetLastError();
        ASSERT_TRUE(::AssignProcessToJobObject(job.get(), process.get())) << ::GetLastError();
        ::Sleep(200);
        EXPECT_EQ(contents(file).rfind("<error", 0), 0u) << "a suspended child ran";
        EXPECT_EQ(::ResumeThread(thread.get()), 1u);
        // The child makes its file before it writes the line: wait for the line itself.
        for (int i = 0; i < 3000 && contents(file) != "started\n"; ++i) {
            ::Sleep(10);
        }
        EXPECT_EQ(contents(file), "started\n");

        job.reset();
        if (c.endsOnClose) {
            EXPECT_EQ(::WaitForSingleObject(process.get(), 30000), WAIT_OBJECT_0);
        } else {
            EXPECT_EQ(::WaitForSingleObject(process.get(), 200), static_cast<DWORD>(WAIT_TIMEOUT));
            EXPECT_TRUE(::TerminateProcess(process.get(), 9)) << ::GetLastError();
            EXPECT_EQ(exitCodeAtEnd(process.get()), 9u);
        }
    }
}

TEST_F(ProcessTest, StartingWhatIsNotThereFails) {
    std::wstring line = L"qf-no-such-program.exe";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    EXPECT_FALSE(::CreateProcessW(L"qf-no-such-program.exe", line.data(), nullptr, nullptr, FALSE,
                                  0, nullptr, nullptr, &startup, &child));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

BOOL WINAPI ignoreControl(DWORD) {
    return TRUE;
}

TEST(ConsoleControl, HandlersAreAddedAndRemoved) {
    EXPECT_TRUE(::SetConsoleCtrlHandler(ignoreControl, TRUE));
    EXPECT_TRUE(::SetConsoleCtrlHandler(ignoreControl, FALSE));
    ::SetLastError(0);
    EXPECT_FALSE(::SetConsoleCtrlHandler(ignoreControl, FALSE));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// Without a handler, the call says whether the process ignores Ctrl-C; either way is taken,
// as often as it comes. The process takes Ctrl-C again at the end.
TEST(ConsoleControl, ANullHandlerSwitchesCtrlCOffAndOn) {
    for (const BOOL ignore : {TRUE, TRUE, FALSE, FALSE}) {
        SCOPED_TRACE(ignore ? "ignore Ctrl-C" : "take Ctrl-C");
        ::SetLastError(0xDEADBEEF);
        EXPECT_TRUE(::SetConsoleCtrlHandler(nullptr, ignore)) << ::GetLastError();
    }
}

// A pipe whose reader has gone refuses a write as closing, and the writer goes on: the
// launcher's end of the program's output may be gone before the program is.
TEST(PipeTest, AWriteAfterTheReaderHasGoneFailsWithNoData) {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    ASSERT_TRUE(::CreatePipe(&read, &write, nullptr, 0)) << ::GetLastError();
    const FileHandle writeEnd(write);
    ASSERT_TRUE(::CloseHandle(read));  // the reader goes
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        DWORD written = 77;
        ::SetLastError(0);
        EXPECT_FALSE(::WriteFile(writeEnd.get(), "record\n", 7, &written, nullptr));
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_NO_DATA));
        EXPECT_EQ(written, 0u);
    }
}

TEST(SystemRandom, FillsTheBufferDifferentlyEachTime) {
    std::array<UCHAR, 32> first{};
    std::array<UCHAR, 32> second{};
    ASSERT_EQ(::BCryptGenRandom(nullptr, first.data(), static_cast<ULONG>(first.size()),
                                BCRYPT_USE_SYSTEM_PREFERRED_RNG),
              0);
    ASSERT_EQ(::BCryptGenRandom(nullptr, second.data(), static_cast<ULONG>(second.size()),
                                BCRYPT_USE_SYSTEM_PREFERRED_RNG),
              0);
    EXPECT_NE(first, second);
    // Without the flag a null algorithm handle names no generator.
    EXPECT_LT(::BCryptGenRandom(nullptr, first.data(), static_cast<ULONG>(first.size()), 0), 0);
}

}  // namespace
}  // namespace quorvane::test

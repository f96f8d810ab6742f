// Child processes over posix_spawn, and console control over SIGINT and SIGTERM.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/base/host_handles.h"
#include "platform/posix/base/kernel_object.h"
#include "platform/posix/base/last_error.h"
#include "platform/posix/base/text.h"
#include "platform/posix/files/file_objects.h"
#include "platform/posix/files/host_paths.h"
#include "platform/posix/processes/child.h"
#include "platform/posix/processes/command_line_words.h"
#include "platform/posix/processes/win32_processes.h"

extern char** environ;

namespace quorvane::layer {

namespace {

std::mutex handlersMutex;
std::vector<PHANDLER_ROUTINE> handlers;
std::atomic<bool> ignoringCtrlC{false};  // SetConsoleCtrlHandler(NULL, TRUE)
int signalPipe[2] = {-1, -1};

void onSignal(int number) {
    const unsigned char byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

// Windows runs the handlers, the last added first, on a thread of their own.
void dispatchSignals() {
    for (unsigned char number; ::read(signalPipe[0], &number, 1) == 1;) {
        std::vector<PHANDLER_ROUTINE> current;
        {
            const std::lock_guard<std::mutex> lock(handlersMutex);
            current.assign(handlers.rbegin(), handlers.rend());
        }
        bool handled = false;
        for (const PHANDLER_ROUTINE handler : current) {
            if (handler(number == SIGINT ? CTRL_C_EVENT : CTRL_CLOSE_EVENT)) {
                handled = true;
                break;
            }
        }
        // A close ends the process once its handlers have had their chance, whatever they
        // return, as Windows ends a process whose console is closed; a Ctrl-C only when none
        // took it.
        if (!handled || number == SIGTERM) {
            ::signal(number, SIG_DFL);
            ::raise(number);
        }
    }
}

void installSignalRelay() {
    static const bool installed = [] {
        if (::pipe2(signalPipe, O_CLOEXEC) != 0) {
            return false;
        }
        std::thread(dispatchSignals).detach();
        struct sigaction action {};
        action.sa_handler = onSignal;
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGTERM, &action, nullptr);
        return true;
    }();
    (void)installed;
}

// The host descriptor behind a standard handle given to a child: a file or pipe of the layer or
// one of the caller's own standard streams; -1 for none (the null device).
bool standardFdOf(HANDLE handle, int& fd) {
    fd = -1;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return true;
    }
    if (auto* stream = dynamic_cast<StandardStream*>(static_cast<KernelObject*>(handle))) {
        fd = stream->fd();
        return true;
    }
    HostFile file;
    if (!hostFileOf(handle, file)) {
        return false;
    }
    fd = file.fd;
    return true;
}

// The descriptors a child gets as its standard streams; -1 where it gets none of the caller's.
// Each is a copy of the caller's, above the numbers 0 to 2: the child's streams are set one
// after the other, and a source that is itself one of those would be overwritten first; and a
// suspended child starts after the caller may have closed the handles it gave.
struct ChildStreams {
    int given[3] = {-1, -1, -1};
    ScopedFd copies[3];
};

// Step 1: the standard handles of the start-up information, when it names them.
BOOL takeStandardStreams(const STARTUPINFOW& startupInfo, ChildStreams& streams) {
    const HANDLE handles[3] = {startupInfo.hStdInput, startupInfo.hStdOutput,
                               startupInfo.hStdError};
    for (int i = 0; i < 3; ++i) {
        int& given = streams.given[i];
        if (!standardFdOf(handles[i], given)) {
            return FALSE;
        }
        if (given >= 0) {
            streams.copies[i].reset(::fcntl(given, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
            if (!streams.copies[i].valid()) {
                return failFromErrno();
            }
            given = streams.copies[i].get();
        }
    }
    return TRUE;
}

// Step 2: the program's host path and its arguments, split from the command line by the C
// runtime's rules.
bool hostCommand(LPCWSTR applicationName, LPCWSTR commandLine, std::string& program,
                 std::vector<std::string>& arguments) {
    const std::vector<std::wstring> words =
        splitCommandLine(commandLine != nullptr ? commandLine : applicationName);
    if (!toHostPath(applicationName != nullptr ? applicationName : words[0], program)) {
        return false;
    }
    for (const std::wstring& word : words) {
        arguments.push_back(toUtf8(word));
    }
    return true;
}

// Step 3: the child started with its streams, its signals at their defaults and, when asked,
// a process group of its own. Returns posix_spawn's answer.
int spawn(const std::string& program, std::vector<std::string>& arguments,
          const ChildStreams& streams, bool standardHandles, DWORD creationFlags, pid_t& pid) {
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (streams.given[fd] >= 0) {
            posix_spawn_file_actions_adddup2(&actions, streams.given[fd], fd);
        } else if (standardHandles || (creationFlags & CREATE_NO_WINDOW) != 0) {
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                             fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
        }
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The child must not inherit the caller's Ctrl-C relay, and a signal the caller ignores
    // stays ignored only if the caller meant it (Ctrl-C ignored through SetConsoleCtrlHandler):
    // the others go back to their defaults, SIGPIPE too, which the layer's entry ignores anew.
    sigset_t defaults;
    sigemptyset(&defaults);
    if (!ignoringCtrlC) {
        sigaddset(&defaults, SIGINT);
    }
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    short flags = POSIX_SPAWN_SETSIGDEF;
    if ((creationFlags & CREATE_NEW_PROCESS_GROUP) != 0) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    posix_spawnattr_setflags(&attributes, flags);
    const int spawned =
        ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return spawned;
}

}  // namespace

}  // namespace quorvane::layer

using namespace quorvane::layer;

BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES,
                    LPSECURITY_ATTRIBUTES, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCWSTR, LPSTARTUPINFOW startupInfo,
                    LPPROCESS_INFORMATION processInformation) {
    if (processInformation == nullptr || startupInfo == nullptr ||
        (applicationName == nullptr && commandLine == nullptr)) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    const bool standardHandles = (startupInfo->dwFlags & STARTF_USESTDHANDLES) != 0;
    if (environment != nullptr || (inheritHandles && !standardHandles)) {
        return fail(ERROR_NOT_SUPPORTED);
    }
    if (standardHandles && !inheritHandles) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    auto streams = std::make_shared<ChildStreams>();
    if (standardHandles && !takeStandardStreams(*startupInfo, *streams)) {
        return FALSE;
    }
    auto program = std::make_shared<std::string>();
    auto arguments = std::make_shared<std::vector<std::string>>();
    if (!hostCommand(applicationName, commandLine, *program, *arguments)) {
        return FALSE;
    }
    Child::Start start = [=](pid_t& pid) {
        return spawn(*program, *arguments, *streams, standardHandles, creationFlags, pid);
    };
    std::shared_ptr<Child> child;
    if ((creationFlags & CREATE_SUSPENDED) != 0) {
        child = Child::suspended(std::move(start));
    } else {
        pid_t pid = 0;
        if (const int spawned = start(pid); spawned != 0) {
            errno = spawned;
            return spawned == ENOEXEC ? fail(ERROR_BAD_EXE_FORMAT) : failFromErrno(*program);
        }
        child = Child::running(pid);
        processInformation->dwProcessId = static_cast<DWORD>(pid);
        processInformation->dwThreadId = static_cast<DWORD>(pid);
    }
    processInformation->hProcess = toHandle(new ProcessObject(child));
    processInformation->hThread = toHandle(new ThreadObject(child));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

DWORD ResumeThread(HANDLE handle) {
    auto* thread = objectOf<ThreadObject>(handle);
    if (thread == nullptr) {
        return static_cast<DWORD>(-1);
    }
    const int count = thread->child()->resume();
    if (count < 0) {
        failFromErrno();
        return static_cast<DWORD>(-1);
    }
    return static_cast<DWORD>(count);
}

BOOL GetExitCodeProcess(HANDLE handle, LPDWORD exitCode) {
    auto* process = objectOf<ProcessObject>(handle);
    if (process == nullptr || exitCode == nullptr) {
        return process == nullptr ? FALSE : fail(ERROR_INVALID_PARAMETER);
    }
    *exitCode = process->child()->ended(false) ? process->child()->exitCode() : STILL_ACTIVE;
    return TRUE;
}

BOOL TerminateProcess(HANDLE handle, UINT exitCode) {
    auto* process = objectOf<ProcessObject>(handle);
    if (process == nullptr) {
        return FALSE;
    }
    if (!process->child()->terminate(exitCode)) {
        return errno == EALREADY ? fail(ERROR_ACCESS_DENIED) : failFromErrno();
    }
    return TRUE;
}

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
    installSignalRelay();
    if (handler == nullptr) {
        // Ctrl-C ignored is SIGINT ignored, a disposition that children keep, as Windows
        // children keep the attribute; handlers still see a close.
        ignoringCtrlC = add != FALSE;
        struct sigaction action {};
        action.sa_handler = ignoringCtrlC ? SIG_IGN : onSignal;
        action.sa_flags = SA_RESTART;
        return ::sigaction(SIGINT, &action, nullptr) == 0 ? TRUE : failFromErrno();
    }
    const std::lock_guard<std::mutex> lock(handlersMutex);
    auto& list = handlers;
    if (add) {
        list.push_back(handler);
    } else {
        const auto found = std::find(list.rbegin(), list.rend(), handler);
        if (found == list.rend()) {
            return fail(ERROR_INVALID_PARAMETER);
        }
        list.erase(std::next(found).base());
    }
    return TRUE;
}

HANDLE GetStdHandle(DWORD stdHandle) {
    // Made once and never freed: the standard streams live as long as the process.
    static StandardStream* const streams[3] = {new StandardStream(STDIN_FILENO),
                                               new StandardStream(STDOUT_FILENO),
                                               new StandardStream(STDERR_FILENO)};
    switch (stdHandle) {
        case STD_INPUT_HANDLE:
            return toHandle(streams[0]);
        case STD_OUTPUT_HANDLE:
            return toHandle(streams[1]);
        case STD_ERROR_HANDLE:
            return toHandle(streams[2]);
        default:
            SetLastError(ERROR_INVALID_HANDLE);
            return INVALID_HANDLE_VALUE;
    }
}

BOOL GetConsoleMode(HANDLE console, LPDWORD mode) {
    auto* stream = objectOf<StandardStream>(console);
    if (stream == nullptr) {
        return FALSE;
    }
    if (mode == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    if (::isatty(stream->fd()) != 1) {
        return fail(ERROR_INVALID_HANDLE);
    }
    *mode = 0;
    return TRUE;
}

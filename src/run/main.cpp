// The process entry point: set-up, the run driver, the failure's kind as exit status, and the one
// line on standard error that says what failed.

#include "common/failure.h"
#include "platform/win32.h"
#include "run/driver.h"
#include "run/failure_line.h"
#include "status/stream_writer.h"

namespace {

// How long the end of the run waits for a reader to take the last record, and then the line on
// standard error; a reader that takes nothing costs the run no more than this.
constexpr DWORD kLastWriteWaitMs = 1000;

quorvane::Failure runGuarded(int argc, const wchar_t* const* argv) {
    try {
        quorvane::runDriver(argc, argv);
        return {};
    } catch (const quorvane::Failure& failure) {
        return failure;
    } catch (...) {
        return quorvane::Failure{
            quorvane::FailureKind::FileSystem, ERROR_UNHANDLED_EXCEPTION, false, L"the run", {}};
    }
}

int runProcess(int argc, const wchar_t* const* argv) {
    ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    ::SetConsoleOutputCP(CP_UTF8);
    const quorvane::Failure outcome = runGuarded(argc, argv);
    // The terminal record goes out before the line that explains it, as far as a reader lets it.
    quorvane::standardOutput().waitUntilWritten(kLastWriteWaitMs);
    if (outcome.kind != quorvane::FailureKind::None) {
        try {
            quorvane::standardError().offer(quorvane::failureLine(outcome));
        } catch (...) {
        }
        quorvane::standardError().waitUntilWritten(kLastWriteWaitMs);
    }
    return static_cast<int>(outcome.kind);
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    return runProcess(argc, argv);
}
#else
#include <fcntl.h>

#include <cerrno>

#include "platform/posix/base/text.h"

int main(int argc, char** argv) {
    // A standard stream the caller closed is the null device: otherwise the next file opened
    // would take its descriptor, and records meant for standard output would land in it.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF &&
            ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) {
            return static_cast<int>(quorvane::FailureKind::FileSystem);
        }
    }
    return quorvane::layer::runWithWideArguments(argc, argv, runProcess);
}
#endif

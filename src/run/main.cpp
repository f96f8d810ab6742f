// The process entry point: set-up, the run driver, and the failure's kind as exit status.

#include "common/failure.h"
#include "platform/win32.h"
#include "run/driver.h"

namespace {

int runProcess(int argc, const wchar_t* const* argv) {
    ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    ::SetConsoleOutputCP(CP_UTF8);
    try {
        return quorvane::runDriver(argc, argv);
    } catch (const quorvane::Failure& failure) {
        return static_cast<int>(failure.kind);
    } catch (...) {
        return static_cast<int>(quorvane::FailureKind::FileSystem);
    }
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    return runProcess(argc, argv);
}
#else
#include "platform/posix/text.h"

int main(int argc, char** argv) {
    return quorvane::layer::runWithWideArguments(argc, argv, runProcess);
}
#endif

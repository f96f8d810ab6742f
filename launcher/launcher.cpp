// launcher --fetch EXE --cache-dir DIR [--cancel-after-ms N] [--cancel-at PHASE[:BYTES]]
//          [--terminate-at PHASE[:BYTES]]
//
// What a setup program does to run quorvane-fetch, written once against Win32: it creates the
// cancel event under a random name with a descriptor that lets only SYSTEM and Administrators
// signal it, starts EXE on the cache directory DIR without a console of its own, turns Ctrl-C
// (and a console's close) into a cancel request, shows each record of the run (a bar redrawn in
// place on a console, one line per record otherwise) and ends with the program's exit status,
// explained. After a success it names payload.7z and prints its SHA-256.
//
// The program runs in a kill-on-close job: a launcher torn down takes it along, and its partial
// files stay for the next run to resume. The records come from the program's standard output,
// through a pipe that the launcher creates and alone reads. status.txt says the same, but it lies
// in a directory that anyone may have planted until the program has judged it, and a planted
// status.txt may say anything or be a link to something whose read never returns: the launcher
// never opens it, and so never holds up the program's rename over it either. The exit status is the
// outcome; the reason is the last record this run printed, and the one line the program wrote on
// its standard error.
//
// --cancel-at and --terminate-at act once a record shows the phase (and at least BYTES done),
// the latter as a setup program torn down with its child would: TerminateProcess, no chance to
// clean up.
//
// A run goes through four phases, each in a file of its own: the options (options.cpp), the
// start (start.cpp: the event, then the program in its job), following the run (follow.cpp)
// and the report (report.cpp). console_control.cpp turns Ctrl-C and a console's close into the
// cancel request.
#include <cstdio>
#include <optional>

#include "launcher/console_control.h"
#include "launcher/follow.h"
#include "launcher/options.h"
#include "launcher/report.h"
#include "launcher/start.h"
#include "platform/win32.h"

namespace quorvane::launcher {

namespace {

// The launcher's own exit statuses, beside the program's: a command line it does not take
// (EX_USAGE), and a run it could not start or follow.
constexpr int kUsageExitStatus = 64;
constexpr int kLauncherFailed = 1;

}  // namespace

int runLauncher(int argc, const wchar_t* const* argv) {
    const std::optional<Options> options = parseOptions(argc, argv);
    if (!options) {
        std::fputs(kUsage, stderr);
        return kUsageExitStatus;
    }
    const std::optional<StartedRun> run = startRun(*options);
    if (!run) {
        return kLauncherFailed;
    }
    const std::optional<Followed> followed =
        follow(*run->program, *options, run->cancel.event.get());
    if (!followed) {
        return kLauncherFailed;
    }
    console::programEnded();
    const std::optional<DWORD> exitStatus = report(*run->program, *followed, options->cacheDir);
    if (!exitStatus) {
        return kLauncherFailed;
    }
    console::outcomeReported();
    return static_cast<int>(*exitStatus);
}

}  // namespace quorvane::launcher

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    return quorvane::launcher::runLauncher(argc, argv);
}
#else
#include "platform/posix/base/text.h"

int main(int argc, char** argv) {
    return quorvane::layer::runWithWideArguments(argc, argv, quorvane::launcher::runLauncher);
}
#endif

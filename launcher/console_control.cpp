#include "launcher/console_control.h"

#include <atomic>

namespace quorvane::launcher::console {

namespace {

// How long a console's close waits for the program to end after the cancel request, and then
// for the outcome to be printed: Windows ends the launcher about five seconds after a close,
// whatever its handler does.
constexpr DWORD kCloseGraceMs = 4000;
constexpr DWORD kReportGraceMs = 500;
constexpr DWORD kReportPollMs = 10;
constexpr DWORD kClosingPollMs = 50;

std::atomic<bool> interruptedFlag{false};
// Set by the handler of a console's close, which ends the process when it returns.
std::atomic<bool> closing{false};
// Set once the program runs, for the handler of a console's close.
std::atomic<HANDLE> cancelEventForClose{nullptr};
std::atomic<HANDLE> programForClose{nullptr};
// Set once the outcome is printed.
std::atomic<bool> reported{false};

BOOL WINAPI onControl(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) {
        return FALSE;
    }
    interruptedFlag = true;
    // A closed console takes the launcher with it once this returns: cancel here and give the
    // program the time to write its last record, and the main thread the time to say how the
    // run ended, rather than leave the program running unseen.
    const HANDLE event = cancelEventForClose.load();
    const HANDLE program = programForClose.load();
    if (type == CTRL_CLOSE_EVENT && event != nullptr && program != nullptr) {
        closing = true;
        ::SetEvent(event);
        ::WaitForSingleObject(program, kCloseGraceMs);
        for (DWORD waited = 0; !reported && waited < kReportGraceMs; waited += kReportPollMs) {
            ::Sleep(kReportPollMs);
        }
    }
    return TRUE;
}

}  // namespace

void catchControlEvents() {
    ::SetConsoleCtrlHandler(onControl, TRUE);
}

void cancelOnClose(HANDLE cancelEvent, HANDLE program) {
    cancelEventForClose = cancelEvent;
    programForClose = program;
}

void programEnded() {
    programForClose = nullptr;
}

bool interrupted() {
    return interruptedFlag;
}

void outcomeReported() {
    reported = true;
    while (closing) {
        ::Sleep(kClosingPollMs);
    }
}

}  // namespace quorvane::launcher::console

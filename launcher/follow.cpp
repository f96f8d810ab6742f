#include "launcher/follow.h"

#include <cstdio>
#include <string>

#include "launcher/console_control.h"

namespace quorvane::launcher {

namespace {

// What TerminateProcess leaves as the program's exit status.
constexpr UINT kTerminatedExitStatus = 1;
constexpr DWORD kPollMs = 50;

void show(const StatusRecord& record, bool console) {
    const double mib = 1024.0 * 1024.0;
    const unsigned percent =
        record.total == 0 ? 0 : static_cast<unsigned>(record.done * 100 / record.total);
    char detail[160];
    std::snprintf(detail, sizeof detail, "%3u%%  %.1f / %.1f MiB  %.2f MiB/s  %s, attempt %d",
                  percent, record.done / mib, record.total / mib, record.rate / mib,
                  record.phase.c_str(), record.attempt);
    std::string line = detail;
    if (record.code != 0) {
        line += ", code " + std::to_string(record.code);
    }
    if (!console) {
        std::printf("%s\n", line.c_str());
    } else {
        constexpr unsigned width = 30;
        const std::string bar = std::string(percent * width / 100, '#') +
                                std::string(width - percent * width / 100, '.');
        std::printf("\r[%s] %-70s", bar.c_str(), line.c_str());
    }
    std::fflush(stdout);
}

// What the records that arrived since the last look ask for.
struct Requests {
    bool cancel = false;
    bool terminate = false;
};

Requests showRecords(runner::FetchProcess& program, const Options& options, bool console,
                     Followed& followed) {
    Requests requests;
    for (const StatusRecord& record : program.takeRecords()) {
        show(record, console);
        followed.drawn = console;
        requests.cancel = requests.cancel || options.cancelAt.matches(record);
        requests.terminate = requests.terminate || options.terminateAt.matches(record);
        followed.last = record;
    }
    return requests;
}

}  // namespace

std::optional<Followed> follow(runner::FetchProcess& program, const Options& options,
                               HANDLE cancelEvent) {
    DWORD mode = 0;
    const bool console = ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != FALSE;
    Followed followed;
    const ULONGLONG start = ::GetTickCount64();
    bool cancelled = false;
    bool terminated = false;
    for (;;) {
        // The program's end wakes the launcher at once; otherwise its records are looked at
        // every kPollMs. After the end, the rest of its output is taken once the pipes are done.
        const DWORD waited = program.wait(kPollMs);
        if (waited == WAIT_FAILED) {
            std::fprintf(stderr, "launcher: cannot wait for the program (%lu)\n",
                         static_cast<unsigned long>(::GetLastError()));
            return std::nullopt;
        }
        const bool ended = waited == WAIT_OBJECT_0;
        const Requests requests = showRecords(program, options, console, followed);
        // Before the end is acted on: a console's close signals the event from its handler,
        // and the program may end on it before this loop comes round again.
        const bool late =
            options.cancelAfterMs >= 0 &&
            ::GetTickCount64() - start >= static_cast<ULONGLONG>(options.cancelAfterMs);
        if (!cancelled && (console::interrupted() || late || requests.cancel)) {
            cancelled = true;
            ::SetEvent(cancelEvent);
            std::printf("%scancel requested\n", followed.drawn ? "\n" : "");
            followed.drawn = false;
        }
        if (ended) {
            return followed;
        }
        if (!terminated && requests.terminate) {
            terminated = true;
            program.terminate(kTerminatedExitStatus);
            std::printf("%sprogram terminated\n", followed.drawn ? "\n" : "");
            followed.drawn = false;
        }
    }
}

}  // namespace quorvane::launcher

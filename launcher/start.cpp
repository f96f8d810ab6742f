/*
 * Makes the cancel event first because the program's command line carries its name, then starts
 * the program and hands both to the caller as one result.
 */
#include "launcher/start.h"

#include <cstdio>
#include <string>
#include <utility>

#include "launcher/console_control.h"
#include "launcher/narrow.h"

namespace quorvane::launcher {

std::optional<StartedRun> startRun(const Options& options) {
    std::string failure;
    runner::CancelEvent cancel = runner::createCancelEvent(failure);
    if (!cancel.event.valid()) {
        std::fprintf(stderr, "launcher: %s\n", failure.c_str());
        return std::nullopt;
    }
    console::catchControlEvents();
    std::unique_ptr<runner::FetchProcess> program = runner::FetchProcess::start(
        options.fetch, runner::downloadCommandLine(options.fetch, options.cacheDir, cancel.name),
        failure);
    if (!program) {
        std::fprintf(stderr, "launcher: %s: %s\n", narrow(options.fetch).c_str(), failure.c_str());
        return std::nullopt;
    }
    // Needs the running program's handle, so it comes after the start; both handles stay owned by
    // the objects moved into the result, which must outlive their use.
    console::cancelOnClose(cancel.event.get(), program->process());
    return StartedRun{std::move(cancel), std::move(program)};
}

}  // namespace quorvane::launcher

#pragma once

// The start of a run: the cancel event, then the program on the cache directory, in its job.

#include <memory>
#include <optional>

#include "fetch_runner/cancel_event.h"
#include "fetch_runner/fetch_process.h"
#include "launcher/options.h"

namespace quorvane::launcher {

struct StartedRun {
    runner::CancelEvent cancel;
    // Declared after the event, so that the program's job closes before the event does.
    std::unique_ptr<runner::FetchProcess> program;
};

// Creates the cancel event, catches the console's control events and starts the program; from
// then on a console's close cancels the run. Nothing, after a line on stderr, when either
// cannot be made.
std::optional<StartedRun> startRun(const Options& options);

}  // namespace quorvane::launcher

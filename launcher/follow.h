#pragma once

// Following a run: its records shown as they come, and the cancel and terminate requests of the
// options and of Ctrl-C acted on, until the program has ended.

#include <optional>

#include "common/setup_interface.h"
#include "fetch_runner/fetch_process.h"
#include "launcher/options.h"
#include "platform/win32.h"

namespace quorvane::launcher {

// What the report needs of the run as it was followed.
struct Followed {
    std::optional<StatusRecord> last;
    // A bar is drawn on the console's current line: what is printed next starts a line of its own.
    bool drawn = false;
};

// Shows the run's records (a bar redrawn in place on a console, one line per record otherwise)
// and acts on the options and on Ctrl-C until the program has ended and its output is read;
// nothing, after a line on stderr, when it cannot be waited for.
std::optional<Followed> follow(runner::FetchProcess& program, const Options& options,
                               HANDLE cancelEvent);

}  // namespace quorvane::launcher

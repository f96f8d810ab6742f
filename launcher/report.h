#pragma once

// The end of a run as the launcher tells it: the program's exit status and its meaning, then the
// reason of a failure or where the payload is.

#include <optional>
#include <string>

#include "fetch_runner/fetch_process.h"
#include "launcher/follow.h"
#include "platform/win32.h"

namespace quorvane::launcher {

// Prints the outcome of the ended program and answers its exit status; nothing, after a line
// on stderr, when that cannot be queried.
std::optional<DWORD> report(runner::FetchProcess& program, const Followed& followed,
                            const std::wstring& cacheDir);

}  // namespace quorvane::launcher

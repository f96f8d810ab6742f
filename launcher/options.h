#pragma once

// The launcher's own command line: the program to run, its cache directory, and for the tests
// the moments at which to cancel the run or tear the program down.

#include <cstdint>
#include <optional>
#include <string>

#include "common/setup_interface.h"

namespace quorvane::launcher {

inline constexpr const char* kUsage =
    "usage: launcher --fetch EXE --cache-dir DIR [--cancel-after-ms N] "
    "[--cancel-at PHASE[:BYTES]] [--terminate-at PHASE[:BYTES]]\n";

// A point of the run that a record shows: its phase, with at least `bytes` done. An empty phase
// is never reached.
struct Trigger {
    std::string phase;
    std::uint64_t bytes = 0;
    bool matches(const StatusRecord& record) const {
        return !phase.empty() && record.phase == phase && record.done >= bytes;
    }
};

struct Options {
    std::wstring fetch;
    std::wstring cacheDir;
    long cancelAfterMs = -1;  // none when negative
    Trigger cancelAt;
    Trigger terminateAt;
};

// The options, or nothing when the command line is not one that kUsage shows.
std::optional<Options> parseOptions(int argc, const wchar_t* const* argv);

}  // namespace quorvane::launcher

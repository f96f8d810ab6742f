#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cache/cache_paths.h"
#include "common/run_progress.h"
#include "common/setup_interface.h"

namespace quorvane {

// The status records of one run: the progress they report, the payload size they report it
// against, and the cache directory whose status file they replace.
struct StatusRecords {
    RunProgress& progress;
    const CachePaths& paths;
    std::uint64_t expectedSize;
};

// Publishes the run's state as a record with `phase` and `code`: updates the rate, offers the
// record to standard output (which never waits for a reader, and may drop records a stalled
// reader cannot take), then replaces "status.txt" through "status.tmp", so that readers only
// ever see whole records. Unless `force`, a call within 250 ms of the last record does
// nothing. Main thread only. Throws Failure{FileSystem} when the file cannot be written or
// replaced; the record has been printed by then.
void writeStatus(StatusRecords& records, std::string_view phase, std::uint32_t code, bool force);

// Sets the bytes done to `present`, the bytes already on disk, and starts the rate window there
// and now: those bytes are progress, but no transfer of this run brought them, so the rate
// counts only what arrives from here on. Main thread only.
void startRateWindow(RunProgress& progress, std::uint64_t present);

}  // namespace quorvane

#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/cache_paths.h"
#include "common/run_progress.h"
#include "common/setup_interface.h"

namespace quorvane {

// The writer of a run's status records: where they go (standard output, and the status file of
// one cache directory, replaced through its temporary file) and when the last went.
class StatusWriter {
  public:
    explicit StatusWriter(const CachePaths& paths)
        : statusPath_(paths.statusPath), temporaryPath_(paths.statusTemporaryPath) {}

    // Publishes `progress` against the payload's `expectedSize` as a record with `phase` and
    // `code`: measures the rate, offers the record to standard output (which never waits for a
    // reader, and may drop records a stalled reader cannot take), then replaces "status.txt"
    // through "status.tmp", so that readers only ever see whole records. Unless `force`, a call
    // within 250 ms of the last record does nothing. Main thread only. Throws
    // Failure{FileSystem} when the file cannot be written or replaced; the record has been
    // printed by then.
    void write(RunProgress& progress, std::uint64_t expectedSize, std::string_view phase,
               std::uint32_t code, bool force);

  private:
    std::wstring statusPath_;
    std::wstring temporaryPath_;
    std::uint64_t lastRecordTick_ = 0;
};

}  // namespace quorvane

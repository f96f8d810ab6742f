#pragma once

#include <cstdint>
#include <string_view>

#include "common/cache_paths.h"
#include "common/release_descriptor.h"
#include "common/run_progress.h"
#include "status/status_file.h"

namespace quorvane {

// What an engine works with, handed down by the run: the payload it fetches, the cache files it
// fills, the run's progress it keeps (through RunProgress's operations only), and the writer of
// the status records that report it. Main thread only.
struct DownloadJob {
    const ReleaseDescriptor& release;
    const CachePaths& paths;
    RunProgress& progress;
    StatusWriter& status;

    // Reports the progress against the payload's size as a record (StatusWriter::write).
    void report(std::string_view phase, std::uint32_t code, bool force) const {
        status.write(progress, release.expectedSize, phase, code, force);
    }
};

}  // namespace quorvane

#pragma once

#include "download/download_job.h"

namespace quorvane {

// Fetches `job.release`'s payload into "payload.part" over one connection, resuming after what
// the file holds when "validator.txt" has a usable validator. Returns only when the file holds
// exactly expectedSize bytes, flushed (verification is the caller's); every other outcome is a
// thrown Failure, which leaves the bytes already written and the validator for the next attempt,
// except where the server's answer proves them stale.
void downloadSingleStream(const DownloadJob& job);

}  // namespace quorvane

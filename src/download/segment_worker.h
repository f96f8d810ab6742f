#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/failure.h"
#include "common/release_descriptor.h"

namespace quorvane {

// One of the four byte ranges of a segmented download, shared by the segmented engine and the
// worker of that range. `received` and `finished` are polled while the worker runs; `failure`
// and `parallelUnavailable` are written before `finished` and read only after the join.
struct SegmentState {
    std::uint64_t firstByte = 0;
    std::uint64_t lastByte = 0;  // inclusive
    std::atomic<std::uint64_t> received{0};
    std::atomic<bool> finished{false};
    Failure failure{};
    bool parallelUnavailable = false;

    std::uint64_t length() const { return lastByte - firstByte + 1; }
};

// The body of a worker thread: fetches the rest of `segment` of `release`'s payload into its
// segment file at `segmentPath`, after what the file already holds, with If-Range `validator`.
// Reports only through `segment`; lets no exception escape. Any ending other than success or a stop
// raises `stopFlag`, so the other workers end early; a raised `stopFlag` makes it end at its next
// checkpoint, quietly.
void runSegmentWorker(const ReleaseDescriptor& release, std::uint64_t segmentIndex,
                      const std::wstring& segmentPath, SegmentState& segment,
                      const std::string& validator, std::atomic<bool>& stopFlag);

}  // namespace quorvane

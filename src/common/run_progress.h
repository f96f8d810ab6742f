#pragma once

#include <cstdint>

namespace quorvane {

// What a run has done, as its status records report it: the bytes of the payload it holds, the
// rate at which this run brought them, and the attempt under way. The rule: a restart sets the
// bytes done to what the cache holds at that point and starts the rate window there and then,
// wherever the bytes came from before (found on disk, or discarded), so that the rate counts
// only bytes this run's transfer brought since; an advance moves the bytes done as bytes
// arrive; beginning an attempt changes neither. Main thread only.
class RunProgress {
  public:
    void restartAt(std::uint64_t present);
    void restartAt(std::uint64_t present, std::uint64_t now);
    void advanceTo(std::uint64_t done) { bytesDone_ = done; }
    void beginAttempt(std::int32_t attempt) { attempt_ = attempt; }

    // The bytes per second from the window's start to `now`. Where none can be measured (`now`
    // is the start's millisecond, or the bytes done are below the window's start) the last rate
    // measured stands: 0 before any.
    std::uint64_t measureRate(std::uint64_t now);

    std::uint64_t bytesDone() const { return bytesDone_; }
    std::int32_t attempt() const { return attempt_; }

  private:
    std::uint64_t bytesDone_ = 0;
    std::uint64_t windowBytes_ = 0;
    std::uint64_t windowTick_ = 0;
    std::uint64_t rate_ = 0;
    std::int32_t attempt_ = 0;
};

}  // namespace quorvane

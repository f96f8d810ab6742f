#pragma once

#include <cstdint>

namespace quorvane {

// The progress a run's status records report, and the rate window it is measured over. Main
// thread only.
struct RunProgress {
    std::uint64_t bytesDone = 0;
    std::uint64_t speedBytesPerSec = 0;
    std::uint64_t speedBaseBytes = 0;
    std::uint64_t speedBaseTick = 0;
    std::uint64_t lastStatusTick = 0;
    std::int32_t attempt = 0;
};

}  // namespace quorvane

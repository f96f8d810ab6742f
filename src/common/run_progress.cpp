/*
 * Measures the transfer rate as a mean over the time since the last restart.
 */
#include "common/run_progress.h"

#include "platform/win32.h"

namespace quorvane {

void RunProgress::restartAt(std::uint64_t present) {
    restartAt(present, ::GetTickCount64());
}

void RunProgress::restartAt(std::uint64_t present, std::uint64_t now) {
    bytesDone_ = present;
    windowBytes_ = present;
    windowTick_ = now;
}

std::uint64_t RunProgress::measureRate(std::uint64_t now) {
    if (now > windowTick_ && bytesDone_ >= windowBytes_) {
        // Multiplying first keeps slow rates: 500 bytes in 2000 ms give 250, not 0.
        rate_ = (bytesDone_ - windowBytes_) * 1000 / (now - windowTick_);
    }
    return rate_;
}

}  // namespace quorvane

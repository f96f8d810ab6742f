#pragma once

#include "platform/posix/machine.h"

namespace quorvane::test {

// Holds the simulated machine's tick count still for its lifetime; time then moves only through
// layer::advanceClock, so throttles and rates can be tested to the millisecond.
class FrozenClock {
  public:
    FrozenClock() { layer::freezeClock(true); }
    ~FrozenClock() { layer::freezeClock(false); }
    FrozenClock(const FrozenClock&) = delete;
    FrozenClock& operator=(const FrozenClock&) = delete;
};

}  // namespace quorvane::test

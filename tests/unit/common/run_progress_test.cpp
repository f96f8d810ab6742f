#include "common/run_progress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorvane {
namespace {

// One operation on the progress, at a tick of the test's choosing; a measurement states the
// rate it must give.
struct Step {
    enum Kind { Restart, Advance, Attempt, Measure } kind;
    std::uint64_t value = 0;  // the bytes, the attempt, or the rate a measurement gives
    std::uint64_t tick = 0;   // of a restart or a measurement
};

Step restart(std::uint64_t present, std::uint64_t tick) {
    return {Step::Restart, present, tick};
}
Step advance(std::uint64_t done) {
    return {Step::Advance, done};
}
Step attempt(std::int32_t number) {
    return {Step::Attempt, static_cast<std::uint64_t>(number)};
}
Step measure(std::uint64_t tick, std::uint64_t rate) {
    return {Step::Measure, rate, tick};
}

// The rule: a restart makes what the cache holds the bytes done and starts the rate window there
// and then; an advance moves the bytes done; an attempt moves neither.
TEST(RunProgressTest, RestartAdvanceAndAttemptFollowOneRule) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::uint64_t bytesDone;
        std::int32_t attempt;
    };
    const Case cases[] = {
        {.name = "bytes found on disk are done, but no transfer brought them",
         .steps = {restart(1048576, 1000), measure(3000, 0)},
         .bytesDone = 1048576,
         .attempt = 0},
        {.name = "what arrives after a restart counts over the time since it",
         .steps = {restart(1000, 1000), advance(4001000), measure(3000, 2000000)},
         .bytesDone = 4001000,
         .attempt = 0},
        {.name = "a restart at zero starts the window at its own moment, not at the first one",
         .steps = {restart(0, 1000), advance(600000), measure(2000, 600000), restart(0, 5000),
                   advance(300000), measure(6000, 300000)},
         .bytesDone = 300000,
         .attempt = 0},
        {.name = "bytes discarded in the middle count neither as done nor toward the rate",
         .steps = {restart(0, 1000), advance(500000), restart(0, 2000), measure(2500, 0)},
         .bytesDone = 0,
         .attempt = 0},
        {.name = "within the restart's millisecond the last rate stands",
         .steps = {restart(1000, 1000), advance(4001000), measure(3000, 2000000),
                   restart(999999999, 3000), measure(3000, 2000000)},
         .bytesDone = 999999999,
         .attempt = 0},
        {.name = "bytes below the window's start keep the last rate and never wrap round",
         .steps = {restart(1000, 1000), advance(4001000), measure(3000, 2000000), advance(999),
                   measure(4000, 2000000)},
         .bytesDone = 999,
         .attempt = 0},
        {.name = "an attempt moves neither the bytes nor the window, and a restart keeps it",
         .steps = {restart(1000, 1000), advance(201000), attempt(2), measure(2000, 200000),
                   restart(0, 2000), attempt(3), advance(50000), measure(2500, 100000)},
         .bytesDone = 50000,
         .attempt = 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunProgress progress;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            switch (step.kind) {
                case Step::Restart:
                    progress.restartAt(step.value, step.tick);
                    break;
                case Step::Advance:
                    progress.advanceTo(step.value);
                    break;
                case Step::Attempt:
                    progress.beginAttempt(static_cast<std::int32_t>(step.value));
                    break;
                case Step::Measure:
                    EXPECT_EQ(progress.measureRate(step.tick), step.value) << "step " << i;
                    break;
            }
        }
        EXPECT_EQ(progress.bytesDone(), c.bytesDone);
        EXPECT_EQ(progress.attempt(), c.attempt);
    }
}

}  // namespace
}  // namespace quorvane

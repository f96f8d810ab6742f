// SIGKILL at random moments of a run: anywhere in it, or once the merge and verification have
// begun, where the rename to payload.7z and the status replacement lie. Each killed run (one or
// two in a row) must leave a cache the next run resumes from.
#include <signal.h>

#include <chrono>
#include <thread>

#include "reliability/fault_matrix.h"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;

class KillTest : public ReliabilityTest {
  protected:
    // How long an undisturbed run takes from its start, or from its first "verifying" record,
    // to its end.
    std::chrono::microseconds measureSpan(const Build& build, bool fromVerifying) {
        auto start = std::chrono::steady_clock::now();
        checkedRun(build, {}, [&](ChildProcess& child) {
            if (fromVerifying &&
                child.waitForOutput(
                    [](const std::string& out) { return reached(out, "verifying"); }, 30s)) {
                start = std::chrono::steady_clock::now();
            }
            child.wait();
        });
        return std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - start);
    }
};

TEST_F(KillTest, SigkillAtRandomMoments) {
    enum class Moment { Anywhere, FromVerifying };
    struct Case {
        const char* name;
        const Build& build;
        Moment moment;
        std::uint64_t bytesPerSecond;  // per connection
    };
    const std::vector<Case> cases{
        {"segmented, anywhere", defaultBuild(), Moment::Anywhere, 8 << 20},
        {"segmented, from verifying on", defaultBuild(), Moment::FromVerifying, 0},
        {"single stream, anywhere", smallBuild(), Moment::Anywhere, 4 << 20},
        {"single stream, from verifying on", smallBuild(), Moment::FromVerifying, 0},
    };
    // The kill falls uniformly within the span of the moment, measured on an undisturbed run of
    // each case before the first kill.
    std::vector<std::chrono::microseconds> spans;
    forEachSeed([&](std::uint64_t, std::mt19937_64& random) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            freshMachine();
            Script script;
            script.rateBytesPerSecond = c.bytesPerSecond;
            const auto server = startServer(c.build, script);
            if (spans.size() < cases.size()) {
                spans.push_back(measureSpan(c.build, c.moment == Moment::FromVerifying));
                freshMachine();
            }
            const std::chrono::microseconds span = spans[&c - cases.data()];
            const unsigned kills = 1 + random() % 2;
            for (unsigned k = 0; k < kills; ++k) {
                // What is left to fetch shortens a resumed run.
                const double left =
                    c.moment == Moment::FromVerifying
                        ? 1.0
                        : 1.0 - static_cast<double>(keptBytes(c.build)) / c.build.size;
                const std::chrono::microseconds delay(
                    random() % (static_cast<std::uint64_t>(span.count() * left) + 1));
                SCOPED_TRACE("kill " + std::to_string(k) + " after " +
                             std::to_string(delay.count()) + " us");
                checkedRun(c.build, {}, [&](ChildProcess& child) {
                    if (c.moment == Moment::FromVerifying) {
                        child.waitForOutput(
                            [](const std::string& out) { return reached(out, "verifying"); }, 30s);
                    }
                    std::this_thread::sleep_for(delay);
                    child.signal(SIGKILL);
                });
            }
            recoveryRun(c.build, *server);
        }
    });
}

}  // namespace
}  // namespace quorvane::test

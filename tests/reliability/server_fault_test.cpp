// Faults of the release server: cut and stalled bodies, a wrong Content-Range, status storms,
// and an entity that changes between runs or under a resume that ignores If-Range.
#include <chrono>
#include <memory>

#include "payload/payload_generator.h"
#include "reliability/fault_matrix.h"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;

class ServerFaultTest : public ReliabilityTest {
  protected:
    // A build chosen by the seed, so both engines meet every fault.
    static const Build& buildFor(std::mt19937_64& random) {
        return random() % 2 == 0 ? defaultBuild() : smallBuild();
    }
    // The bytes one request of the build carries at most when it is not cut.
    static std::uint64_t requestLength(const Build& build) {
        return build.size == defaultBuild().size ? build.size / 4 : build.size;
    }
    // Once the faulted run has retried, lets the server behave, so the retry resumes within the
    // same run.
    static std::function<void(ChildProcess&)> healAfterRetry(ReleaseServer& server) {
        return [&server](ChildProcess& child) {
            if (child.waitForOutput([](const std::string& out) { return reached(out, "retrying"); },
                                    30s)) {
                server.setScript({});
            }
        };
    }
};

TEST_F(ServerFaultTest, BodyCutAtARandomOffset) {
    forEachSeed([&](std::uint64_t, std::mt19937_64& random) {
        const Build& build = buildFor(random);
        Script script;
        script.cutBodyAfter = static_cast<std::int64_t>(1 + random() % (requestLength(build) - 1));
        SCOPED_TRACE(build.name + ", cut after " + std::to_string(script.cutBodyAfter));
        const auto server = startServer(build, script);
        const bool heal = random() % 2 == 0;
        checkedRun(build, {}, heal ? healAfterRetry(*server) : nullptr);
        recoveryRun(build, *server);
    });
}

TEST_F(ServerFaultTest, BodyStallsUntilTheReceiveTimeout) {
    // Every stall costs the program's whole receive time-out, so one per seed and healed at once.
    forEachSeed([&](std::uint64_t, std::mt19937_64& random) {
        const Build& build = buildFor(random);
        Script script;
        script.stallAfter = static_cast<std::int64_t>(random() % requestLength(build));
        SCOPED_TRACE(build.name + ", stall after " + std::to_string(script.stallAfter));
        const auto server = startServer(build, script);
        checkedRun(build, {}, healAfterRetry(*server));
        recoveryRun(build, *server);
    });
}

TEST_F(ServerFaultTest, WrongContentRange) {
    forEachSeed([&](std::uint64_t, std::mt19937_64& random) {
        const Build& build = buildFor(random);
        const std::string size = std::to_string(build.size);
        const std::vector<std::string> ranges{"bytes 0-0/1", "bytes 1-1/" + size, "bytes */" + size,
                                              "bytes 0-" + size + "/" + size, "bytes=0-0/" + size};
        Script script;
        script.contentRangeOverride = ranges[random() % ranges.size()];
        // Start from a partial file half of the time, so the resume meets the bad range.
        if (random() % 2 == 0) {
            Script slow;
            slow.rateBytesPerSecond = 2 << 20;
            const auto clean = startServer(build, slow);
            checkedRun(build, {}, [this](ChildProcess& child) {
                child.waitForOutput(
                    [](const std::string& out) { return reached(out, "downloading", 1); }, 30s);
                cancel();
            });
            uncancel();
        }
        SCOPED_TRACE(build.name + ", Content-Range " + script.contentRangeOverride);
        const auto server = startServer(build, script);
        checkedRun(build);
        recoveryRun(build, *server);
    });
}

TEST_F(ServerFaultTest, StatusStorm) {
    forEachSeed([&](std::uint64_t, std::mt19937_64& random) {
        const Build& build = buildFor(random);
        const unsigned statuses[] = {429, 500, 502, 503, 504};
        Script script;
        script.failStatus = statuses[random() % std::size(statuses)];
        script.failFirst = static_cast<unsigned>(1 + random() % 6);
        SCOPED_TRACE(build.name + ", " + std::to_string(script.failFirst) + " x " +
                     std::to_string(script.failStatus));
        const auto server = startServer(build, script);
        checkedRun(build);
        recoveryRun(build, *server);
    });
}

// The server first serves an older entity A, then the genuine one B: same length, other bytes
// and validators. Whatever the program kept of A must never end up beside B.
TEST_F(ServerFaultTest, EntityChangesBetweenRuns) {
    enum class Change { BetweenRuns, IgnoringIfRange, DuringTheRun };
    forEachSeed([&](std::uint64_t seed, std::mt19937_64& random) {
        for (const Change change :
             {Change::BetweenRuns, Change::IgnoringIfRange, Change::DuringTheRun}) {
            const Build& build = change == Change::DuringTheRun ? defaultBuild() : buildFor(random);
            SCOPED_TRACE(build.name + ", change " + std::to_string(static_cast<int>(change)));
            freshMachine();
            ReleaseServer::Options options;
            options.path = build.path;
            options.payload = makePayload(build.size, kDemoSeed ^ (seed + 1));
            options.alternatePayload = build.payload();
            options.port = 443;
            ReleaseServer server(std::move(options));
            Script older;
            older.rateBytesPerSecond = 4 << 20;
            if (change == Change::DuringTheRun) {
                // The probe still sees A; the transfers already get B.
                older.changeEntityAfter = 1;
                older.rateBytesPerSecond = 0;
                server.setScript(older);
                const RunResult run = checkedRun(build);
                if (run.exitStatus != 0) {
                    violation("P2", "a change after the probe ended the run: " + run.output);
                }
                continue;
            }
            server.setScript(older);
            // A part of A on disk: cancelled after a random number of bytes.
            const std::uint64_t keep = 1 + random() % (build.size / 2);
            checkedRun(build, {}, [&](ChildProcess& child) {
                child.waitForOutput(
                    [&](const std::string& out) { return reached(out, "downloading", keep); }, 30s);
                cancel();
            });
            uncancel();
            Script newer;
            newer.alternateEntity = true;
            newer.ignoreIfRange = change == Change::IgnoringIfRange;
            server.setScript(newer);
            const RunResult run = checkedRun(build);
            if (run.exitStatus == 4) {
                violation("P2", "bytes of two entities were joined: " + run.output);
            } else if (run.exitStatus != 0) {
                violation("P6", "the run after the change failed: " + run.output);
            }
        }
    });
}

}  // namespace
}  // namespace quorvane::test

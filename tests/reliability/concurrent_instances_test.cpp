// Two to eight instances started at once on one cache directory: exactly one works; the others
// end at the download lock with exit status 5, print nothing and never write its status file.
#include <chrono>
#include <memory>
#include <thread>

#include "reliability/fault_matrix.h"
#include "reliability/status_watch.h"

namespace quorvane::test {
namespace {

class ConcurrentInstancesTest : public ReliabilityTest {};

TEST_F(ConcurrentInstancesTest, ExactlyOneWorks) {
    forEachSeed([&](std::uint64_t, std::mt19937_64& random) {
        const Build& build = random() % 2 == 0 ? defaultBuild() : smallBuild();
        const unsigned instances = 2 + random() % 7;
        SCOPED_TRACE(build.name + ", " + std::to_string(instances) + " instances");
        // Slow enough that the first instance still holds the directory when the last starts.
        Script script;
        script.rateBytesPerSecond = build.size == defaultBuild().size ? 8 << 20 : 3 << 20;
        const auto server = startServer(build, script);

        const std::string statusBefore = readCacheFile(build, "status.txt");
        const auto outsideBefore = snapshotTree("/var/lib", cacheDirHost(build));
        StatusWatch watch(cacheDirWindows(build) + "\\status.txt");
        std::vector<std::unique_ptr<ChildProcess>> children;
        for (unsigned i = 0; i < instances; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
            children.push_back(std::make_unique<ChildProcess>(fetchCommand(build)));
        }
        std::vector<RunResult> runs(instances);
        for (unsigned i = 0; i < instances; ++i) {
            runs[i].exitStatus = children[i]->wait();
            runs[i].output = children[i]->output();
            ++runs_;
            ++exits_[runs[i].exitStatus];
        }
        const std::set<std::string> seen = watch.stop();

        std::vector<RunResult*> workers;
        for (RunResult& run : runs) {
            if (!run.output.empty() || run.exitStatus != 5) {
                workers.push_back(&run);
            }
        }
        if (workers.size() != 1) {
            violation("P4", std::to_string(workers.size()) + " of " + std::to_string(instances) +
                                " instances worked in the directory");
            return;
        }
        // The one that worked passes every check, with the status a reader saw held against
        // its records alone.
        checkRun(build, {}, *workers.front(), statusBefore, seen, outsideBefore);
        if (workers.front()->exitStatus != 0) {
            violation("P4", "the working instance failed: " + workers.front()->output);
        }
    });
}

}  // namespace
}  // namespace quorvane::test

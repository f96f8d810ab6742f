#pragma once

// The fault matrix: each row injects one kind of fault into real runs of the real executable in
// the sandbox, repeated over seeds, and every run passes one invariant checker.

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "reliability/tree_snapshot.h"
#include "sandbox/child_process.h"
#include "sandbox/sandbox_fixture.h"

namespace quorvane::test {

// The seeds of this run: QUORVANE_RELIABILITY_SEEDS of them (2 when unset), from
// QUORVANE_RELIABILITY_FIRST_SEED (1 when unset) on.
std::vector<std::uint64_t> seeds();

// What the checker is told about one run.
struct Expect {
    bool killed = false;  // the run was ended by SIGKILL
    // An attacker put links into the cache directory: status.txt may then show the beginning
    // of one of `planted` (the files the links lead to), or an earlier record of the run when
    // a planted link made the last write fail.
    bool linksPlanted = false;
    std::vector<std::string> planted{};
    bool statusMayLag = false;  // the terminal record may fail to reach the file (disk full)
};

struct RunResult {
    int exitStatus = -1;
    std::string output;
    std::vector<std::string> lines;  // the complete records the run printed
};

class ReliabilityTest : public SandboxTest {
  protected:
    void SetUp() override;
    void TearDown() override;  // prints and records the row's figures

    // Runs the build's download command while a reader polls status.txt, calls `during` (when
    // given) with the running child, and checks every promise afterwards.
    RunResult checkedRun(const Build& build, const Expect& expect = {},
                         const std::function<void(ChildProcess&)>& during = {});
    // The same for another command line of the build (another spelling of its paths).
    RunResult checkedCommandRun(const Build& build, const std::vector<std::string>& command,
                                const Expect& expect = {},
                                const std::function<void(ChildProcess&)>& during = {});
    // The next run without faults: it must succeed and, when `resumable` and the cache kept
    // payload bytes, fetch less than the whole payload again.
    void recoveryRun(const Build& build, ReleaseServer& server, bool resumable = true);

    // Payload bytes the cache holds that a resume may use.
    static std::uint64_t keptBytes(const Build& build);
    // Records a broken promise: a test failure and one more violation in the figures.
    void violation(const std::string& promise, const std::string& evidence);
    // Runs `body` once per seed, with a generator of its own and the seed in the trace.
    void forEachSeed(const std::function<void(std::uint64_t seed, std::mt19937_64& random)>& body);
    // Starts the next case from a machine without a cache.
    void freshMachine();

    // The checks of every run, for a run that the test started itself; `seen` is what a reader
    // of status.txt saw while it ran.
    void checkRun(const Build& build, const Expect& expect, RunResult& run,
                  const std::string& statusBefore, const std::set<std::string>& seen,
                  const std::map<std::string, EntryState>& outsideBefore);

    std::string row_;
    unsigned runs_ = 0;
    std::map<int, unsigned> exits_;  // runs by exit status (137: killed)
    unsigned violations_ = 0;
    unsigned recoveries_ = 0;
    std::uint64_t refetched_ = 0;      // bytes the recovery runs fetched again
    std::uint64_t recoveredFrom_ = 0;  // bytes the cache held before those runs
};

}  // namespace quorvane::test

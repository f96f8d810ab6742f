// ProgramData writable by every user, and the product directory planted by an unprivileged user
// who keeps swapping it atomically with a symbolic link to a directory that only the
// administrators may write. Neither object may pass: the attacker's directory has the wrong
// owner, the link is a reparse point. A check that judged the two halves of one level through
// two lookups of the name could see a real directory first and the administrators' directory
// behind the link second, and then work in a chain that was never secure.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "reliability/fault_matrix.h"

namespace quorvane::test {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kAttacker = 12345;
const std::string kUser = "setpriv --reuid 12345 --regid 12345 --clear-groups ";
const std::string kProductDir = "/var/lib/Quorvane";
const std::string kSwapLink = "/var/lib/.Quorvane-swap";  // the attacker's link, aside
const std::string kProtected = "/var/lib/protected";      // root's, mode 0755

// Swaps the two names as the attacker until killed: each exchange is one atomic rename, so
// the product directory's name always names either the attacker's tree or the link.
pid_t startSwapper(unsigned pauseNs) {
    const pid_t pid = ::fork();
    if (pid != 0) {
        return pid;
    }
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kAttacker, kAttacker, kAttacker) != 0 ||
        ::setresuid(kAttacker, kAttacker, kAttacker) != 0) {
        ::_exit(1);
    }
    const timespec pause{0, static_cast<long>(pauseNs)};
    for (;;) {
        ::renameat2(AT_FDCWD, kProductDir.c_str(), AT_FDCWD, kSwapLink.c_str(), RENAME_EXCHANGE);
        if (pauseNs != 0) {
            ::nanosleep(&pause, nullptr);
        }
    }
}

class ChainRaceTest : public ReliabilityTest {
  protected:
    void TearDown() override {
        fs::remove_all(kProductDir);
        fs::remove(kSwapLink);
        fs::remove_all(kProtected);
        ::chmod("/var/lib", 0755);
        ReliabilityTest::TearDown();
    }
    static void asUser(const std::string& command) {
        ASSERT_EQ(std::system((kUser + command).c_str()), 0) << command;
    }
};

TEST_F(ChainRaceTest, ProductDirectorySwappedWithALinkDuringTheCheck) {
    const Build& build = smallBuild();
    const std::string attackerCache = cacheDirHost(build);
    // Each refused run is short; enough of them per seed meet the swap at every moment of the
    // check. A seed presses without a pause or with a short one.
    constexpr int kRunsPerSeed = 100;
    unsigned broken = 0;    // runs with any violation
    unsigned accepted = 0;  // of those, runs that took the lock
    forEachSeed([&](std::uint64_t, std::mt19937_64& random) {
        const auto server = startServer(build);
        const unsigned pauseNs = random() % 2 == 0 ? 0 : 1000 + random() % 20000;
        for (int round = 0; round < kRunsPerSeed; ++round) {
            SCOPED_TRACE("run " + std::to_string(round));
            freshMachine();
            fs::remove(kSwapLink);
            fs::remove_all(kProtected);
            ASSERT_EQ(::chmod("/var/lib", 01777), 0);
            ASSERT_EQ(::mkdir(kProtected.c_str(), 0755), 0);
            ASSERT_NO_FATAL_FAILURE(asUser("mkdir -p -m 0777 " + attackerCache));
            ASSERT_NO_FATAL_FAILURE(
                asUser("sh -c 'echo planted > " + attackerCache + "/note.txt'"));
            ASSERT_NO_FATAL_FAILURE(asUser("ln -s " + kProtected + " " + kSwapLink));
            const auto attackerBefore = snapshotTree(kProductDir, "");
            const unsigned violationsBefore = violations_;

            const RunResult run = checkedRun(build, {}, [&](ChildProcess& child) {
                const pid_t swapper = startSwapper(pauseNs);
                ASSERT_GT(swapper, 0);
                child.wait();
                ::kill(swapper, SIGKILL);
                ::waitpid(swapper, nullptr, 0);
                // Back to the planted arrangement, so that the checker compares like with like.
                struct stat info {};
                if (::lstat(kProductDir.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
                    ASSERT_EQ(::renameat2(AT_FDCWD, kProductDir.c_str(), AT_FDCWD,
                                          kSwapLink.c_str(), RENAME_EXCHANGE),
                              0);
                }
            });
            if (run.exitStatus != 5 || !run.output.empty()) {
                ++accepted;
                violation("P5", "a chain through the attacker's swap was accepted: exit status " +
                                    std::to_string(run.exitStatus) + ", " + run.output);
            }
            for (const std::string& change :
                 treeChanges(attackerBefore, snapshotTree(kProductDir, ""), {})) {
                violation("P5", "in the attacker's tree, " + change);
            }
            broken += violations_ > violationsBefore ? 1 : 0;
        }
        // With the plant gone, a ProgramData open to everyone is no reason to refuse.
        fs::remove_all(kProductDir);
        fs::remove(kSwapLink);
        recoveryRun(build, *server, false);
        ASSERT_EQ(::chmod("/var/lib", 0755), 0);
    });
    std::printf("chain race: %u runs broken, %u of them took the lock\n", broken, accepted);
}

}  // namespace
}  // namespace quorvane::test

// An unprivileged user holds a directory above the product directory — C:\, C:\var or
// ProgramData (C:\var\lib), which every user may open for reading — with an exclusive open, an
// exclusive flock, or a read lock at the byte where the file layer marks "denies reading". No such
// hold may hang a run or refuse it: a download, a cleanup and a download cancelled at 2 s each end
// as without it, and every run ends within a bound (past it the test kills the run and counts it).
// The directories the program makes and owns cannot be held at all by that user; the chain an
// administrator made readable to every user beforehand can, and no hold of it refuses a run.
//
// C:\ and C:\var would be the host's own / and /var, shared with every other process on this
// machine; the runs therefore see a private root (a tmpfs with the host's directories bound into
// it, its var a directory of its own, its var/lib the sandbox's ProgramData) through chroot, and
// the user holds that root's directories.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "reliability/fault_matrix.h"

namespace quorvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kRoot = "/run/quorvane-root";
const std::vector<std::string> kUser{"/usr/bin/setpriv", "--reuid", "12345",
                                     "--regid",          "12345",   "--clear-groups"};
// A run that has not ended by then is taken for hung and killed: a run of the small build ends
// in about a second here, and a cancelled one at once.
constexpr auto kBound = 15s;

// The private root for the runs. Built once per process; it vanishes with the sandbox.
void makePrivateRoot() {
    static const bool made = [] {
        fs::create_directories(kRoot);
        if (::mount("quorvane-root", kRoot.c_str(), "tmpfs", 0, "mode=0755") != 0) {
            return false;
        }
        for (const fs::directory_entry& entry : fs::directory_iterator("/")) {
            const std::string name = entry.path().filename().string();
            const std::string inside = kRoot + "/" + name;
            if (entry.is_symlink()) {
                fs::create_symlink(fs::read_symlink(entry.path()), inside);
            } else if (entry.is_directory() && name != "var" && name != "run" &&
                       name != "lost+found") {
                fs::create_directory(inside);
                if (::mount(entry.path().c_str(), inside.c_str(), nullptr, MS_BIND | MS_REC,
                            nullptr) != 0) {
                    return false;
                }
            }
        }
        fs::create_directories(kRoot + "/var/lib");
        ::chmod((kRoot + "/var").c_str(), 0755);
        return ::mount("/var/lib", (kRoot + "/var/lib").c_str(), nullptr, MS_BIND, nullptr) == 0;
    }();
    ASSERT_TRUE(made) << "cannot build the private root " << kRoot;
}

// `command` in the private root, killed when it has not ended after kBound: exit status 137.
std::vector<std::string> inPrivateRoot(std::vector<std::string> command) {
    command.insert(command.begin(), {"/usr/bin/timeout", "--signal=KILL",
                                     std::to_string(kBound.count()), "/usr/sbin/chroot", kRoot});
    return command;
}

std::vector<std::string> asUser(std::vector<std::string> command) {
    command.insert(command.begin(), kUser.begin(), kUser.end());
    return command;
}

class ShareLockTest : public ReliabilityTest {
  protected:
    void SetUp() override {
        ReliabilityTest::SetUp();
        if (!IsSkipped()) {
            ASSERT_NO_FATAL_FAILURE(makePrivateRoot());
        }
    }
};

TEST_F(ShareLockTest, HoldsAboveTheProductDirectoryNeitherHangNorRefuse) {
    const Build& build = smallBuild();
    struct Level {
        const char* name;
        std::string held;  // the host path the user holds
    };
    const std::vector<Level> levels{
        {"C:\\", kRoot}, {"C:\\var", kRoot + "/var"}, {"ProgramData", "/var/lib"}};
    const std::vector<std::string> modes{"exclusive-open", "flock", "deny-read-lock"};
    const std::vector<std::string> owned{"/var/lib/Quorvane", "/var/lib/Quorvane/InstallerCache",
                                         cacheDirHost(build)};
    unsigned hung = 0;
    forEachSeed([&](std::uint64_t, std::mt19937_64& random) {
        const auto server = startServer(build);
        for (const Level& level : levels) {
            for (const std::string& mode : modes) {
                SCOPED_TRACE(std::string(level.name) + ", " + mode);
                freshMachine();
                server->setScript({});
                ChildProcess holder(asUser({QUORVANE_SHARE_HOLDER_EXE, mode, level.held}));
                ASSERT_TRUE(holder.waitForOutput(
                    [](const std::string& out) { return out.find("held\n") != std::string::npos; },
                    5s))
                    << holder.output();

                // A download, with the hold in place from before its start to its end.
                const auto judge = [&](const std::string& what, int exitStatus, int expected) {
                    hung += exitStatus == 128 + SIGKILL ? 1 : 0;
                    if (exitStatus != expected) {
                        violation("P8", what + " ended with exit status " +
                                            std::to_string(exitStatus) +
                                            (exitStatus == 128 + SIGKILL ? " (hung, killed)" : ""));
                    }
                };
                RunResult run = checkedCommandRun(build, inPrivateRoot(fetchCommand(build)));
                judge("the download", run.exitStatus, 0);

                // What the program made is its own: the user cannot open it to hold it.
                for (const std::string& path : owned) {
                    for (const std::string& ownedMode : modes) {
                        const Finished attempt =
                            runToEnd(asUser({QUORVANE_SHARE_HOLDER_EXE, ownedMode, path}));
                        EXPECT_EQ(attempt.exitStatus, 1) << path << ", " << ownedMode;
                        EXPECT_TRUE(attempt.output.starts_with("refused "))
                            << path << ", " << ownedMode << ": " << attempt.output;
                    }
                }

                // A cleanup.
                ++runs_;
                const Finished cleanup = runToEnd(inPrivateRoot(cleanupCommand(build)));
                ++exits_[cleanup.exitStatus];
                judge("the cleanup", cleanup.exitStatus, 0);
                if (fs::exists(cacheDirHost(build))) {
                    violation("P8", "the cleanup left the cache directory");
                }

                // A download slow enough to be running at 2 s, when it is cancelled.
                server->setScript(slow(256 * 1024 + random() % (256 * 1024)));
                run = checkedCommandRun(build, inPrivateRoot(fetchCommand(build)), {},
                                        [&](ChildProcess&) {
                                            std::this_thread::sleep_for(2s);
                                            cancel();
                                        });
                judge("the download cancelled at 2 s", run.exitStatus, 2);
            }
        }
    });
    std::printf("share locks: %u runs hung\n", hung);
}

// Holders of the user's on every path below ProgramData\Quorvane that the user can open, in every
// way at once; `held` counts the holds taken.
std::vector<std::unique_ptr<ChildProcess>> holdEverything(unsigned& held) {
    std::vector<std::string> paths{"/var/lib/Quorvane"};
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator("/var/lib/Quorvane")) {
        paths.push_back(entry.path().string());
    }
    std::vector<std::unique_ptr<ChildProcess>> holders;
    for (const std::string& path : paths) {
        for (const char* mode : {"exclusive-open", "flock", "deny-read-lock", "read-lock"}) {
            auto holder =
                std::make_unique<ChildProcess>(asUser({QUORVANE_SHARE_HOLDER_EXE, mode, path}));
            EXPECT_TRUE(holder->waitForOutput(
                [](const std::string& out) { return out.find('\n') != std::string::npos; }, 5s))
                << path << ", " << mode;
            if (holder->output().starts_with("held")) {
                ++held;
                holders.push_back(std::move(holder));
            }
        }
    }
    return holders;
}

// The chain an administrator made beforehand, root's and readable by every user (0755), down to
// the cache directory, or the program's own. The user holds every path of it they can open, from
// before each run to its end: a fresh download, a re-verification and a cleanup each end as
// without the holds. The product directory and the cache root stay as the administrator made
// them; the cache directory, the program's own, is private after the first run.
TEST_F(ShareLockTest, HoldsOnTheChainRefuseNoRun) {
    const Build& build = smallBuild();
    struct Case {
        const char* name;
        bool readable;  // made 0755 by root beforehand; else laid out by a cleanup run
    };
    const Case cases[] = {{"a chain readable by every user", true},
                          {"the program's own chain", false}};
    const std::vector<std::string> chain{"/var/lib/Quorvane", "/var/lib/Quorvane/InstallerCache",
                                         cacheDirHost(build)};
    unsigned held = 0;
    unsigned refused = 0;
    forEachSeed([&](std::uint64_t, std::mt19937_64&) {
        const auto server = startServer(build);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            freshMachine();
            if (c.readable) {
                for (const std::string& dir : chain) {
                    ASSERT_TRUE(fs::create_directory(dir)) << dir;
                    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0) << dir;
                }
            } else {
                ASSERT_EQ(runToEnd(cleanupCommand(build)).exitStatus, 0);
            }
            struct Phase {
                const char* name;
                std::vector<std::string> command;
            };
            const Phase phases[] = {{"the fresh download", fetchCommand(build)},
                                    {"the re-verification", fetchCommand(build)},
                                    {"the cleanup", cleanupCommand(build)}};
            for (const Phase& phase : phases) {
                const unsigned heldBefore = held;
                const std::vector<std::unique_ptr<ChildProcess>> holders = holdEverything(held);
                // A readable chain is open to the user: a row without holds proves nothing.
                if (c.readable) {
                    EXPECT_GT(held, heldBefore) << phase.name;
                }
                server->clearRequests();
                ++runs_;
                const Finished run = runToEnd(inPrivateRoot(phase.command));
                ++exits_[run.exitStatus];
                if (run.exitStatus != 0) {
                    ++refused;
                    violation("P8", std::string(phase.name) + " ended with exit status " +
                                        std::to_string(run.exitStatus) + ": " + run.errorOutput);
                }
                struct stat info {};
                if (std::string(phase.name) == "the fresh download" &&
                    (::stat(chain[2].c_str(), &info) != 0 || (info.st_mode & 07777) != 0770)) {
                    violation("P5", "the cache directory was not made private");
                }
                if (std::string(phase.name) == "the re-verification" &&
                    !server->requests().empty()) {
                    violation("P8", "the re-verification fetched the payload again");
                }
            }
            if (fs::exists(cacheDirHost(build))) {
                violation("P8", "the cleanup left the cache directory");
            }
            for (int level = 0; level < 2; ++level) {
                struct stat info {};
                ASSERT_EQ(::stat(chain[level].c_str(), &info), 0);
                EXPECT_EQ(info.st_mode & 07777, c.readable ? 0755u : 0770u) << chain[level];
            }
        }
    });
    std::printf("held chain: %u holds, %u runs refused\n", held, refused);
}

}  // namespace
}  // namespace quorvane::test

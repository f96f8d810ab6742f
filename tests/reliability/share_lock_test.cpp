// An unprivileged user holds a directory above the product directory — C:\, C:\var or
// ProgramData (C:\var\lib), which every user may open for reading — with an exclusive open, an
// exclusive flock, or a read lock at the byte where the file layer marks "denies reading". No such
// hold may hang a run or refuse it: a download, a cleanup and a download cancelled at 2 s each end
// as without it, and every run ends within a bound (past it the test kills the run and counts it).
// The directories the program makes and owns cannot be held at all by that user.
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

}  // namespace
}  // namespace quorvane::test

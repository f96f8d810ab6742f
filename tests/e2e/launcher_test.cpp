// The launcher runs with the setup program's rights, beside a cache directory that another user
// may have planted before the run: what it shows must come from this run alone, and nothing that
// user puts in the directory may hang it. Each case plants as uid 12345 (with setpriv) and waits
// for the launcher a bounded time: a launcher that hangs fails the case and is killed.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "sandbox/child_process.h"
#include "sandbox/sandbox_fixture.h"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kUser = "setpriv --reuid 12345 --regid 12345 --clear-groups ";
// Where the sandbox mounts the kernel's tracing file system, as /sys/kernel/tracing is on a
// machine: its trace_pipe is a regular file whose read waits for the next trace event.
const std::string kTracing = "/var/lib/tracing";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class LauncherTest : public SandboxTest {
  public:
    void TearDown() override {
        stopRewriter();
        ::umount2(kTracing.c_str(), MNT_DETACH);
        fs::remove_all(kTracing);
        fs::remove_all("/var/lib/decoy");
        ::chmod("/var/lib", 0755);
        SandboxTest::TearDown();
    }

    static std::vector<std::string> launchCommand(const Build& build) {
        return {QUORVANE_LAUNCHER_EXE, "--fetch", build.exe, "--cache-dir", cacheDirWindows(build)};
    }
    static void asUser(const std::string& command) {
        ASSERT_EQ(std::system((kUser + command).c_str()), 0) << command;
    }
    // The whole cache chain, made by the user in a ProgramData open to everyone, as a setup
    // program meets it when that user came first.
    static void plantChain(const Build& build) {
        ASSERT_EQ(::chmod("/var/lib", 01777), 0);
        ASSERT_NO_FATAL_FAILURE(asUser("mkdir -m 0777 -p " + cacheDirHost(build)));
    }
    // The user replaces status.txt with a record of a finished run, again and again, each time
    // with another rate so that every read sees a new record.
    void startRewriter(const Build& build) {
        const std::string size = std::to_string(build.size);
        const std::string forged = hostFile(build, "forged.txt");
        const std::string script = "i=0; while :; do i=$((i+1)); printf 'FAC_PROGRESS|complete|" +
                                   size + "|" + size + "|'$i'|1|0\\n' > " + forged + "; mv -f " +
                                   forged + " " + hostFile(build, "status.txt") + "; done";
        rewriter_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/setpriv", "--reuid", "12345", "--regid", "12345",
                                     "--clear-groups", "/bin/sh", "-c", script});
        for (int i = 0; i < 500 && readCacheFile(build, "status.txt").empty(); ++i) {
            ::usleep(10000);
        }
        ASSERT_FALSE(readCacheFile(build, "status.txt").empty()) << "the rewriter wrote nothing";
    }
    void stopRewriter() {
        if (rewriter_) {
            rewriter_->signal(SIGKILL);
            rewriter_->wait();
            rewriter_.reset();
        }
    }
    // The launcher's output once it has said how the run ended, or what it printed by the time
    // the bound ran out (the launcher is then killed).
    static Finished boundedLaunch(const std::vector<std::string>& command) {
        ChildProcess launcher(command);
        const bool ended = launcher.waitForOutput(
            [](const std::string& out) { return contains(out, "exit status"); }, 60s);
        if (!ended) {
            launcher.signal(SIGKILL);
        }
        const int status = launcher.wait();
        return {ended ? status : -1, launcher.output(), launcher.errorOutput()};
    }

    std::unique_ptr<ChildProcess> rewriter_;
};

TEST_F(LauncherTest, ShowsOnlyWhatThisRunReported) {
    struct Case {
        const char* name;
        std::function<void(LauncherTest&, const Build&)> plant;
    };
    const std::vector<Case> cases{
        {"a planted chain whose status.txt says complete, rewritten all along",
         [](LauncherTest& test, const Build& build) {
             ASSERT_NO_FATAL_FAILURE(plantChain(build));
             ASSERT_NO_FATAL_FAILURE(test.startRewriter(build));
         }},
        {"a planted status.txt that is a link to the kernel's trace pipe",
         [](LauncherTest&, const Build& build) {
             fs::create_directories(kTracing);
             ASSERT_EQ(::mount("nodev", kTracing.c_str(), "tracefs", 0, nullptr), 0)
                 << "cannot mount tracefs in the sandbox";
             ASSERT_NO_FATAL_FAILURE(plantChain(build));
             ASSERT_NO_FATAL_FAILURE(
                 asUser("ln -s " + kTracing + "/trace_pipe " + hostFile(build, "status.txt")));
         }},
        {"a planted status.txt that is a link to a FIFO nobody writes",
         [](LauncherTest&, const Build& build) {
             ASSERT_NO_FATAL_FAILURE(plantChain(build));
             ASSERT_NO_FATAL_FAILURE(asUser("mkdir -m 0755 /var/lib/decoy"));
             ASSERT_NO_FATAL_FAILURE(asUser("mkfifo -m 0666 /var/lib/decoy/fifo"));
             ASSERT_NO_FATAL_FAILURE(
                 asUser("ln -s /var/lib/decoy/fifo " + hostFile(build, "status.txt")));
         }},
    };
    const Build& build = defaultBuild();
    const auto server = startServer(build);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        ASSERT_NO_FATAL_FAILURE(c.plant(*this, build));
        const Finished run = boundedLaunch(launchCommand(build));
        stopRewriter();
        ASSERT_NE(run.exitStatus, -1) << "the launcher hung; it printed:\n" << run.output;
        EXPECT_EQ(run.exitStatus, 5) << run.output;
        EXPECT_FALSE(contains(run.output, "complete")) << run.output;
        EXPECT_TRUE(contains(run.output,
                             "exit status 5 (local failure)\n"
                             "the run ended before its first record\n"))
            << run.output;
        EXPECT_TRUE(server->requests().empty());
    }
}

// A run that fails before its lock after a run that failed with a code: the earlier run's
// status.txt stays, and is not this run's reason.
TEST_F(LauncherTest, StaleRecordIsNotThisRunsReason) {
    const Build& build = defaultBuild();
    Script notFound;
    notFound.failFirst = 1000;
    notFound.failStatus = 404;
    const auto server = startServer(build, notFound);
    const Finished first = boundedLaunch(launchCommand(build));
    ASSERT_EQ(first.exitStatus, 3) << first.output;
    ASSERT_TRUE(contains(first.output, "last record: error, code 100404")) << first.output;

    // A cache directory open to everyone is refused before the lock.
    ASSERT_EQ(::chmod(cacheDirHost(build).c_str(), 0777), 0);
    const Finished second = boundedLaunch(launchCommand(build));
    EXPECT_EQ(second.exitStatus, 5) << second.output;
    EXPECT_FALSE(contains(second.output, "100404")) << second.output;
    EXPECT_FALSE(contains(second.output, "last record")) << second.output;
    EXPECT_TRUE(contains(second.output, "the run ended before its first record")) << second.output;
    EXPECT_EQ(readCacheFile(build, "status.txt").rfind("FAC_PROGRESS|error|", 0), 0u);
}

// A stand-in for the program, as a script, shows what the launcher makes of its two streams: it
// prints more records than a pipe holds before it fails, so that a launcher that did not read
// them would wait for ever; the end of the table is the launcher's own summary.
TEST_F(LauncherTest, ReportsTheProgramsLastRecordAndItsErrorLine) {
    struct Case {
        const char* name;
        const char* script;  // the program's body
        int exitStatus;
        std::string summary;  // the launcher's last lines
    };
    const std::vector<Case> cases{
        {"20000 records, then an error record and the error line",
         "i=0; while [ $i -lt 20000 ]; do echo \"FAC_PROGRESS|downloading|$i|20000|0|1|0\"; "
         "i=$((i+1)); done; echo 'FAC_PROGRESS|error|20000|20000|0|1|12029'; "
         "echo 'quorvane-fetch: release.quorvane.test: cannot connect (exit 3, code 12029)' >&2; "
         "exit 3",
         3,
         "exit status 3 (network failure)\n"
         "last record: error, code 12029\n"
         "stderr: quorvane-fetch: release.quorvane.test: cannot connect (exit 3, code 12029)\n"},
        {"no record, only the error line",
         "echo 'quorvane-fetch: --cache-dir: not the cache directory (exit 5, code 161)' >&2; "
         "exit 5",
         5,
         "exit status 5 (local failure)\n"
         "the run ended before its first record\n"
         "stderr: quorvane-fetch: --cache-dir: not the cache directory (exit 5, code 161)\n"},
    };
    const std::string program = "/var/lib/fake-fetch";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::ofstream file(program, std::ios::trunc);
            file << "#!/bin/sh\n" << c.script << "\n";
        }
        ASSERT_EQ(::chmod(program.c_str(), 0700), 0);
        const Finished run = boundedLaunch(
            {QUORVANE_LAUNCHER_EXE, "--fetch", program, "--cache-dir", "C:\\var\\lib\\x"});
        ASSERT_NE(run.exitStatus, -1) << "the launcher hung; it printed:\n"
                                      << run.output.substr(0, 2000);
        EXPECT_EQ(run.exitStatus, c.exitStatus);
        ASSERT_GE(run.output.size(), c.summary.size());
        EXPECT_EQ(run.output.substr(run.output.size() - c.summary.size()), c.summary);
    }
    fs::remove(program);
}

// Only an elevated process (or SYSTEM) may give the cancel event Administrators as its owner:
// run without elevation, the launcher says what to do, and starts nothing.
TEST_F(LauncherTest, WithoutElevationSaysToRunItElevated) {
    const Build& build = defaultBuild();
    const auto server = startServer(build);
    std::vector<std::string> command{"/usr/bin/setpriv", "--reuid", "12345",
                                     "--regid",          "12345",   "--clear-groups"};
    for (const std::string& part : launchCommand(build)) {
        command.push_back(part);
    }
    ChildProcess launcher(command);
    EXPECT_EQ(launcher.wait(), 1);
    EXPECT_EQ(launcher.errorOutput(),
              "launcher: cannot create the cancel event (1307): only an administrator's elevated "
              "process or SYSTEM may create it; run it elevated (Run as administrator)\n");
    EXPECT_EQ(launcher.output(), "");
    EXPECT_TRUE(server->requests().empty());
}

}  // namespace
}  // namespace quorvane::test

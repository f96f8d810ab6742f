// Runs that end early: cancelled through the event, turned away by a running instance, killed.
// Each leaves the cache so that the next run resumes and fetches less than the whole payload.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "sandbox/child_process.h"
#include "sandbox/sandbox_fixture.h"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;

class InterruptionTest : public SandboxTest {
  protected:
    // A run after an interruption at full speed: it completes, and what the server sent is less
    // than the whole payload when `resumes`.
    void expectResumedRun(const Build& build, ReleaseServer& server, bool resumes) {
        server.setScript({});
        server.clearRequests();
        const Finished run = runToEnd(fetchCommand(build));
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_EQ(parseRecords(run.output).back().phase, "complete");
        EXPECT_EQ(sha256OfFile(hostFile(build, "payload.7z")), build.digest);
        const std::uint64_t sent = requestedBytes(server.requests(), build.size);
        if (resumes) {
            EXPECT_LT(sent, build.size);
        } else {
            EXPECT_GE(sent, build.size);
        }
    }
};

TEST_F(InterruptionTest, CancelledRunEndsAsCancelledAndKeepsItsFiles) {
    enum class When { BeforeStart, DuringTransfer, DuringRetryWait };
    struct Case {
        const char* name;
        const Build& build;
        When when;
        Script script;
        std::vector<std::string> phases;
        std::vector<std::string> files;  // what the cancelled run leaves for the next one
        bool resumes;
    };
    const std::vector<std::string> segments{
        "download.lock",  "segment-0.part",         "segment-1.part", "segment-2.part",
        "segment-3.part", "segments.validator.txt", "status.txt"};
    Script failOnce;
    failOnce.failFirst = 1;
    const std::vector<Case> cases{
        {"before start",
         defaultBuild(),
         When::BeforeStart,
         {},
         {"cancelled"},
         {"download.lock", "status.txt"},
         false},
        {"during a segmented transfer",
         defaultBuild(),
         When::DuringTransfer,
         slow(1 << 20),
         {"connecting", "downloading", "cancelled"},
         segments,
         true},
        {"during a single-stream transfer",
         smallBuild(),
         When::DuringTransfer,
         slow(512 << 10),
         {"connecting", "downloading", "cancelled"},
         {"download.lock", "payload.part", "status.txt", "validator.txt"},
         true},
        {"during the retry wait",
         smallBuild(),
         When::DuringRetryWait,
         failOnce,
         {"connecting", "retrying", "cancelled"},
         {"download.lock", "payload.part", "status.txt"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        uncancel();
        const auto server = startServer(c.build, c.script);
        if (c.when == When::BeforeStart) {
            cancel();
        }
        ChildProcess child(fetchCommand(c.build));
        if (c.when == When::DuringTransfer) {
            ASSERT_TRUE(child.waitForOutput(
                [](const std::string& out) { return reached(out, "downloading", 1); }, 20s));
            cancel();
        } else if (c.when == When::DuringRetryWait) {
            ASSERT_TRUE(child.waitForOutput(
                [](const std::string& out) { return reached(out, "retrying"); }, 20s));
            cancel();
        }
        EXPECT_EQ(child.wait(), 2);
        EXPECT_EQ(child.errorOutput(),
                  "quorvane-fetch: the download: the setup program cancelled it through the "
                  "cancel event (exit 2, code 1223)\n");
        const std::vector<StatusRecord> records = parseRecords(child.output());
        EXPECT_EQ(phaseSequence(records), c.phases);
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back().code, 1223u);
        // Every cancellation here falls in the first attempt or in the wait that follows it.
        EXPECT_EQ(records.back().attempt, 1);
        EXPECT_EQ(readCacheFile(c.build, "status.txt"),
                  child.output().substr(child.output().rfind("FAC_PROGRESS")));
        EXPECT_EQ(cacheFiles(c.build), c.files);
        if (c.when == When::BeforeStart) {
            EXPECT_TRUE(server->requests().empty());
        }
        uncancel();
        expectResumedRun(c.build, *server, c.resumes);
    }
}

// A run cut short while the host answered with an 8,000-character ETag, then the genuine host:
// what the hostile answer left must not fail the next run.
TEST_F(InterruptionTest, AHostileValidatorDoesNotWedgeTheNextRun) {
    for (const Build* build : {&defaultBuild(), &smallBuild()}) {
        SCOPED_TRACE(build->name);
        TearDown();
        Script hostile = slow(1 << 20);
        hostile.etagOverride = "\"" + std::string(7998, 'e') + "\"";
        const auto server = startServer(*build, hostile);
        {
            ChildProcess child(fetchCommand(*build));
            ASSERT_TRUE(child.waitForOutput(
                [](const std::string& out) { return reached(out, "downloading", 1); }, 20s));
            cancel();
            EXPECT_EQ(child.wait(), 2);
        }
        EXPECT_EQ(readCacheFile(*build, "validator.txt").size(), 0u);
        uncancel();
        expectResumedRun(*build, *server, false);
    }
}

TEST_F(InterruptionTest, LauncherTurnsItsCancelRequestIntoTheEvent) {
    struct Case {
        const char* name;
        std::vector<std::string> extraArguments;
        int signal;  // sent to the launcher once bytes arrive; 0 for none
        int launcherStatus;
    };
    const std::vector<Case> cases{
        {"after a delay", {"--cancel-after-ms", "2000"}, 0, 2},
        {"on Ctrl-C", {}, SIGINT, 2},
        // The layer's stand-in for the close of the launcher's console, which ends the launcher
        // once its handler returns, as Windows does; the handler has waited for the program.
        {"on SIGTERM", {}, SIGTERM, 128 + SIGTERM},
    };
    const Build& build = defaultBuild();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        const auto server = startServer(build, slow(1 << 20));
        std::vector<std::string> command{QUORVANE_LAUNCHER_EXE, "--fetch", build.exe, "--cache-dir",
                                         cacheDirWindows(build)};
        command.insert(command.end(), c.extraArguments.begin(), c.extraArguments.end());
        ChildProcess launcher(command);
        if (c.signal != 0) {
            // Cancelled only once bytes are on disk, so that the next run has something to
            // resume.
            ASSERT_TRUE(launcher.waitForOutput(
                [&](const std::string&) {
                    return reached(readCacheFile(build, "status.txt"), "downloading", 1 << 20);
                },
                20s));
            launcher.signal(c.signal);
        }
        EXPECT_EQ(launcher.wait(), c.launcherStatus);
        EXPECT_NE(launcher.output().find("cancel requested"), std::string::npos);
        EXPECT_NE(launcher.output().find("exit status 2 (cancelled)"), std::string::npos);
        const std::vector<StatusRecord> last = parseRecords(readCacheFile(build, "status.txt"));
        ASSERT_EQ(last.size(), 1u);
        EXPECT_EQ(last[0].phase, "cancelled");
        EXPECT_EQ(last[0].code, 1223u);
        expectResumedRun(build, *server, true);
    }
}

TEST_F(InterruptionTest, HeldDirectoryTurnsAwayASecondProcess) {
    const Build& build = defaultBuild();
    const auto server = startServer(build, slow(1 << 20));
    ChildProcess first(fetchCommand(build));
    ASSERT_TRUE(first.waitForOutput(
        [](const std::string& out) { return reached(out, "downloading", 1); }, 20s));
    // status.tmp comes and goes with each record of the running first process.
    const auto stableFiles = [&build] {
        std::vector<std::string> files = cacheFiles(build);
        std::erase(files, "status.tmp");
        return files;
    };
    const std::vector<std::string> filesBefore = stableFiles();

    const std::string heldLine = "quorvane-fetch: the cache directory " + cacheDirWindows(build) +
                                 ": another instance is working in this cache directory (exit "
                                 "5, code 32)\n";
    const Finished second = runToEnd(fetchCommand(build));
    EXPECT_EQ(second.exitStatus, 5);
    EXPECT_EQ(second.output, "");
    EXPECT_EQ(second.errorOutput, heldLine);
    const std::string status = readCacheFile(build, "status.txt");
    EXPECT_TRUE(status.rfind("FAC_PROGRESS|downloading|", 0) == 0) << status;

    const Finished cleanup = runToEnd(cleanupCommand(build));
    EXPECT_EQ(cleanup.exitStatus, 5);
    EXPECT_EQ(cleanup.output, "");
    EXPECT_EQ(cleanup.errorOutput, heldLine);
    EXPECT_EQ(stableFiles(), filesBefore);

    cancel();
    EXPECT_EQ(first.wait(), 2);
    // The first run's own records reached the file, and only they did.
    EXPECT_EQ(readCacheFile(build, "status.txt"),
              first.output().substr(first.output().rfind("FAC_PROGRESS")));
}

TEST_F(InterruptionTest, KilledRunIsResumed) {
    for (const Build* build : {&defaultBuild(), &smallBuild()}) {
        SCOPED_TRACE(build->name);
        TearDown();
        const auto server = startServer(*build, slow(1 << 20));
        ChildProcess child(fetchCommand(*build));
        ASSERT_TRUE(child.waitForOutput(
            [](const std::string& out) { return reached(out, "downloading", 1 << 20); }, 20s));
        child.signal(SIGKILL);
        EXPECT_EQ(child.wait(), 128 + SIGKILL);
        const std::vector<std::string> left = cacheFiles(*build);
        const std::string partial = build == &smallBuild() ? "payload.part" : "segment-0.part";
        EXPECT_TRUE(std::find(left.begin(), left.end(), partial) != left.end());
        expectResumedRun(*build, *server, true);
    }
}

}  // namespace
}  // namespace quorvane::test

// Runs under Wine that end early, and the runs that resume them: the launcher terminates the
// program or signals its cancel event mid-transfer or during a retry wait, a second instance
// meets a running one; and nginx as the release host, fresh and resumed.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "sandbox/nginx_server.h"
#include "wine/wine_machine.h"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;

// The base class's startServer also wants a Build; this one hides it and always passes WineTest's
// build(), so each server here offers the payload whose size and digest the tests check.
class WineInterruptionTest : public WineTest {
  protected:
    static std::unique_ptr<ReleaseServer> startServer(const Script& script) {
        return SandboxTest::startServer(build(), script);
    }
};

// Each row makes two runs against one server and one cache: the first is interrupted, then the
// server's script is reset and a plain run must finish from what was left.
TEST_F(WineInterruptionTest, EndedEarlyThenResumed) {
    struct Case {
        const char* name;
        Script script;
        std::vector<std::string> launcherOptions;
        bool interrupt;  // SIGINT to the launcher, as Ctrl-C on its console
        int exitStatus;
        std::string lastPhase;
        std::uint32_t lastCode;
        // Listed in sorted order, because cacheFiles() sorts the names before they are compared.
        std::vector<std::string> files;  // what the run leaves for the next one
        bool resumes;  // the next run asks for the rest only, with Range and If-Range
    };
    Script failOnce;
    // The first request fails, so the run enters its retry wait without a validator.txt. The
    // payload.part left there cannot be resumed, and the next run asks for everything.
    failOnce.failFirst = 1;
    const std::vector<std::string> partial{"download.lock", "payload.part", "status.txt",
                                           "validator.txt"};
    // At 2 MiB/s the launcher's threshold of 1048576 bytes is reached after about half a second,
    // long before a payload of 32 MiB would end.
    const std::vector<Case> cases{
        {"terminated mid-transfer",
         slow(2 << 20),
         {"--terminate-at", "downloading:1048576"},
         false,
         1,
         "downloading",
         0,
         partial,
         true},
        {"cancelled mid-transfer",
         slow(2 << 20),
         {"--cancel-at", "downloading:1048576"},
         false,
         2,
         "cancelled",
         1223,
         partial,
         true},
        {"cancelled during the retry wait",
         failOnce,
         {"--cancel-at", "retrying"},
         false,
         2,
         "cancelled",
         1223,
         {"download.lock", "payload.part", "status.txt"},
         false},
        {"Ctrl-C on the launcher", slow(2 << 20), {}, true, 2, "cancelled", 1223, partial, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once per test, not per row, so this is what removes the previous row's cache;
        // otherwise a row would resume its predecessor's download.
        TearDown();
        const auto server = startServer(c.script);
        WineProcess launcher(launchCommand(build().exe, c.launcherOptions));
        if (c.interrupt) {
            // Cancelled only once bytes are on disk, so that the next run has something to
            // resume.
            ASSERT_TRUE(launcher.process().waitForOutput(
                [](const std::string&) {
                    // The output passed in is ignored: progress is read from status.txt in the
                    // cache, with the same 1 MiB threshold as the launcher options above.
                    return reached(readCacheFile("status.txt"), "downloading", 1 << 20);
                },
                30s));
            launcher.process().signal(SIGINT);
        }
        const WineRun first = launcher.wait();
        EXPECT_EQ(first.exitStatus, c.exitStatus) << first.output;
        // Read before the next launch, which replaces this record with its own.
        const StatusRecord last = lastRecord();
        EXPECT_EQ(last.phase, c.lastPhase);
        EXPECT_EQ(last.code, c.lastCode);
        // Still 1 in the retry row too: the cancel lands before a second attempt starts.
        EXPECT_EQ(last.attempt, 1);
        // The size check comes first because the Ctrl-C row has no options to index.
        const bool terminated =
            c.launcherOptions.size() > 0 && c.launcherOptions[0] == "--terminate-at";
        EXPECT_EQ(terminated ? cacheFilesAfterTermination() : cacheFiles(), c.files);

        // An empty script lifts the slowdown or failure, and the cleared log leaves only the
        // second run's requests to count.
        server->setScript({});
        server->clearRequests();
        const WineRun next = launch(build().exe);
        EXPECT_EQ(next.exitStatus, 0) << next.output;
        EXPECT_EQ(lastRecord().phase, "complete");
        EXPECT_EQ(sha256OfFile(hostFile("payload.7z")), build().digest);
        const std::vector<RecordedRequest> requests = server->requests();
        ASSERT_EQ(requests.size(), 1u);
        if (c.resumes) {
            EXPECT_EQ(requests[0].header("Range").rfind("bytes=", 0), 0u);
            // A range from byte 0 would fetch the whole payload again. With exactly 1 MiB of
            // 33554432 bytes held, the range would start at 1048576 and cover 32505856 bytes.
            EXPECT_NE(requests[0].header("Range"), "bytes=0-");
            EXPECT_EQ(requests[0].header("If-Range"), server->etag());
            EXPECT_LT(requestedBytes(requests, build().size), build().size);
        } else {
            EXPECT_FALSE(requests[0].hasHeader("Range"));
        }
    }
}

// A launcher that is killed mid-download takes the program with it, through the job that holds
// it: the next run finds the cache free and resumes, where an orphan would still hold it.
TEST_F(WineInterruptionTest, KilledLauncherTakesTheProgramWithIt) {
    const auto server = startServer(slow(2 << 20));
    const std::string program = std::filesystem::path(build().exe).filename().string();
    WineProcess launcher(launchCommand(build().exe));
    ASSERT_TRUE(downloading(launcher.process(), 1 << 20));
    ASSERT_TRUE(runsInThePrefix(program));
    launcher.process().signal(SIGKILL);
    launcher.wait();
    // Within a few seconds, not after the rest of a 16-second transfer.
    EXPECT_TRUE(goneWithin(program, 8s));

    server->setScript({});
    server->clearRequests();
    const WineRun resumed = launch(build().exe);
    EXPECT_EQ(resumed.exitStatus, 0) << resumed.output;
    const std::vector<RecordedRequest> requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].header("Range"), "");
    EXPECT_EQ(requests[0].header("If-Range"), server->etag());
}

TEST_F(WineInterruptionTest, SecondInstanceIsTurnedAway) {
    const auto server = startServer(slow(1 << 20));
    WineProcess first(launchCommand(build().exe));
    // The first run must be in its transfer before the second starts, or either of them could be
    // the one turned away.
    ASSERT_TRUE(first.process().waitForOutput(
        [](const std::string& out) { return out.find("downloading") != std::string::npos; }, 30s));

    const WineRun second = launch(build().exe);
    EXPECT_EQ(second.exitStatus, 5) << second.output;
    // Only the first run's progress changes status.txt; the second wrote nothing there.
    const std::string statusAfter = readCacheFile("status.txt");
    EXPECT_EQ(statusAfter.rfind("FAC_PROGRESS|downloading|", 0), 0u) << statusAfter;
    // The only request is the first run's, so the second gave up before it asked the server for
    // anything.
    EXPECT_EQ(server->requests().size(), 1u);

    first.process().signal(SIGINT);
    // Status 2 with a cancelled record shows that the first run was still working and still owned
    // status.txt after the second had left.
    EXPECT_EQ(first.wait().exitStatus, 2);
    EXPECT_EQ(lastRecord().phase, "cancelled");
}

TEST_F(WineInterruptionTest, DownloadsFromNginx) {
    if (!std::filesystem::exists("/usr/sbin/nginx")) {
        GTEST_SKIP() << "nginx is not installed";
    }
    struct Case {
        const char* name;
        bool terminateFirst;  // a slow first run is terminated in the middle of its transfer
    };
    const std::vector<Case> cases{
        {"fresh", false},
        {"terminated mid-transfer, then resumed", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        // The rate is nginx's limit, where 0 means none; the slow rate leaves time to terminate
        // the first run mid-transfer.
        Nginx nginx(build(), c.terminateFirst ? "2m" : "0");
        if (c.terminateFirst) {
            const WineRun first = launch(build().exe, {"--terminate-at", "downloading:1048576"});
            EXPECT_EQ(first.exitStatus, 1) << first.output;
            EXPECT_EQ(lastRecord().phase, "downloading");
            nginx.restart("0");
        }
        const WineRun run = launch(build().exe);
        EXPECT_EQ(run.exitStatus, 0) << run.output;
        EXPECT_EQ(lastRecord().phase, "complete");
        EXPECT_EQ(cacheFiles(), (std::vector<std::string>{"download.lock", "payload.7z",
                                                          "status.txt", "validator.txt"}));
        EXPECT_EQ(sha256OfFile(hostFile("payload.7z")), build().digest);
        const std::vector<std::string> ranges = nginx.ranges();
        // One entry even after a resumed row: the checks rely on ranges() and bytesSent() covering
        // only what follows the restart.
        ASSERT_EQ(ranges.size(), 1u);
        if (c.terminateFirst) {
            EXPECT_EQ(ranges[0].rfind("bytes=", 0), 0u) << ranges[0];
            EXPECT_LT(nginx.bytesSent(), build().size);
        } else {
            // An empty entry stands for a request without a Range header, so the exact byte count
            // below means one full body and nothing sent twice.
            EXPECT_EQ(ranges[0], "");
            EXPECT_EQ(nginx.bytesSent(), build().size);
        }
    }
}

}  // namespace
}  // namespace quorvane::test

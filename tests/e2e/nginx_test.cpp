// The real executables against nginx as the release host: a server we did not write, with its
// own ranges, validators and TLS.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "sandbox/child_process.h"
#include "sandbox/nginx_server.h"
#include "sandbox/sandbox_fixture.h"

namespace quorvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each case serves one build from nginx, runs the fetch program to its end, then checks the exit
// status, phase order, payload digest and bytes sent. The resumed case first kills a throttled run
// and restarts nginx with the other setting. Without an nginx binary the test is skipped.
class NginxTest : public SandboxTest {
  protected:
    void SetUp() override {
        SandboxTest::SetUp();
        if (!IsSkipped() && !fs::exists("/usr/sbin/nginx")) {
            GTEST_SKIP() << "nginx is not installed";
        }
    }
};

TEST_F(NginxTest, DownloadsFromARealServer) {
    struct Case {
        const char* name;
        const Build& build;
        bool killFirst;  // kill a slow first run in the middle of its transfer
    };
    const std::vector<Case> cases{
        {"segmented", defaultBuild(), false},
        {"single stream", smallBuild(), false},
        {"segmented, resumed after a kill", defaultBuild(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first and third cases share a build, so files left by one must not reach the other.
        TearDown();
        Nginx nginx(c.build, c.killFirst ? "1m" : "0");
        if (c.killFirst) {
            ChildProcess first(fetchCommand(c.build));
            // The kill waits for 1 << 20 = 1048576 bytes of the 33554432, so there is progress to
            // resume and plenty still missing.
            ASSERT_TRUE(first.waitForOutput(
                [](const std::string& out) { return reached(out, "downloading", 1 << 20); }, 20s));
            first.signal(SIGKILL);
            first.wait();
            nginx.restart("0");
        }
        const Finished run = runToEnd(fetchCommand(c.build));
        EXPECT_EQ(run.exitStatus, 0);
        const std::vector<StatusRecord> records = parseRecords(run.output);
        EXPECT_EQ(phaseSequence(records),
                  (std::vector<std::string>{"connecting", "downloading", "verifying", "complete"}));
        EXPECT_EQ(sha256OfFile(hostFile(c.build, "payload.7z")), c.build.digest);
        // Fewer bytes than the payload's size show that the second run reused what the killed one
        // had stored.
        if (c.killFirst) {
            EXPECT_LT(nginx.bytesSent(), c.build.size);
        } else {
            EXPECT_GE(nginx.bytesSent(), c.build.size);
        }
    }
}

}  // namespace
}  // namespace quorvane::test

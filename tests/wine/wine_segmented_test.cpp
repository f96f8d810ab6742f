// The segmented engine on Wine's WinHTTP: the variant that takes Wine's refusal to switch
// connection pooling off as accepted, started by the launcher against the release server. What
// the program asked for is read from the server's log, each range with the connection it came on.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "sandbox/nginx_server.h"
#include "wine/wine_machine.h"

namespace quorvane::test {
namespace {

// The four ranges of the 32 MiB payload, as the segmented engine splits it.
struct Segment {
    std::uint64_t first;
    std::uint64_t last;
};
constexpr std::uint64_t kPayloadSize = 33554432;
constexpr Segment kSegments[] = {
    {0, 8388607}, {8388608, 16777215}, {16777216, 25165823}, {25165824, 33554431}};
const std::vector<std::string> kFreshRanges{"bytes=0-8388607", "bytes=8388608-16777215",
                                            "bytes=16777216-25165823", "bytes=25165824-33554431"};
const std::string kProbeRange = "bytes=0-0";

const std::vector<std::string> kSegmentedDone{
    "download.lock",  "payload.7z",     "segment-0.part",         "segment-1.part",
    "segment-2.part", "segment-3.part", "segments.validator.txt", "status.txt"};
const std::vector<std::string> kSegmentsLeft{
    "download.lock",  "segment-0.part",         "segment-1.part", "segment-2.part",
    "segment-3.part", "segments.validator.txt", "status.txt"};
const std::vector<std::string> kSingleDone{"download.lock", "payload.7z", "status.txt",
                                           "validator.txt"};

class WineSegmentedTest : public WineTest {
  protected:
    void SetUp() override {
        WineTest::SetUp();
        if (!IsSkipped()) {
            ASSERT_EQ(segmentedBuild().size, kPayloadSize)
                << "these rows are written for the build's default payload of 32 MiB";
        }
    }

    static std::unique_ptr<ReleaseServer> startServer(const Script& script) {
        return SandboxTest::startServer(segmentedBuild(), script);
    }

    // The ranges a run asks for to finish what the segment files hold: each one from the first
    // byte its file lacks to the end of its segment, none for a full file.
    static std::vector<std::string> rangesAfterSegmentFiles() {
        std::vector<std::string> ranges;
        for (std::size_t i = 0; i < std::size(kSegments); ++i) {
            const std::uint64_t held =
                std::filesystem::file_size(hostFile("segment-" + std::to_string(i) + ".part"));
            if (kSegments[i].first + held <= kSegments[i].last) {
                ranges.push_back("bytes=" + std::to_string(kSegments[i].first + held) + "-" +
                                 std::to_string(kSegments[i].last));
            }
        }
        return ranges;
    }

    // One segmented attempt as the server saw it: the probe for the first byte, without
    // If-Range, then one ranged GET per segment with If-Range, each on a connection of its own.
    static void expectSegmentedAttempt(const std::vector<RecordedRequest>& requests,
                                       std::vector<std::string> ranges, const std::string& etag) {
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests[0].header("Range"), kProbeRange);
        EXPECT_FALSE(requests[0].hasHeader("If-Range"));
        std::vector<std::string> asked;
        std::set<unsigned> connections;
        for (std::size_t i = 1; i < requests.size(); ++i) {
            asked.push_back(requests[i].header("Range"));
            EXPECT_EQ(requests[i].header("If-Range"), etag) << asked.back();
            connections.insert(requests[i].connection);
        }
        std::sort(asked.begin(), asked.end());
        std::sort(ranges.begin(), ranges.end());
        EXPECT_EQ(asked, ranges);
        EXPECT_EQ(connections.size(), asked.size()) << "a connection carried two ranges";
    }

    static void expectLines(const std::string& output, const std::vector<std::string>& lines) {
        std::size_t at = 0;
        for (const std::string& line : lines) {
            at = output.find(line, at);
            EXPECT_NE(at, std::string::npos) << "missing, in order: " << line << "\n" << output;
        }
    }
};

TEST_F(WineSegmentedTest, RunsToTheExpectedEnd) {
    enum class Expect { FourRanges, SingleStreamAfterProbe, CutWorkerRetried };
    struct Case {
        const char* name;
        Script script;
        Expect expect;
        int lastAttempt;
        std::vector<std::string> files;
        std::vector<std::string> output;
    };
    Script cutOneWorker = slow(4 << 20);
    // The probe is the first request; the second of the four ranges is cut after 1 MiB.
    cutOneWorker.cutBodyAfter = 1 << 20;
    cutOneWorker.cutOnlyRequest = 3;
    const std::vector<Case> cases{
        {.name = "fresh: the probe, then four ranges on four connections",
         .script = {},
         .expect = Expect::FourRanges,
         .lastAttempt = 1,
         .files = kSegmentedDone,
         .output = {"connecting, attempt 1", "complete, attempt 1", "exit status 0 (success)",
                    "sha256: " + windowsBuild().digest}},
        {.name = "the probe is answered 200: the single stream takes over",
         .script = {.ignoreRanges = true},
         .expect = Expect::SingleStreamAfterProbe,
         .lastAttempt = 1,
         .files = kSingleDone,
         .output = {"complete, attempt 1", "exit status 0 (success)"}},
        {.name = "one worker's connection is cut: the attempt fails as a whole and is retried",
         .script = cutOneWorker,
         .expect = Expect::CutWorkerRetried,
         .lastAttempt = 2,
         .files = kSegmentedDone,
         // Wine's WinHTTP ends the body quietly where the connection was cut; the program's own
         // length check names it (38, ERROR_HANDLE_EOF).
         .output = {"retrying, attempt 1, code 38", "complete, attempt 2",
                    "exit status 0 (success)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        const auto server = startServer(c.script);

        const WineRun run = launch(segmentedBuild().exe);

        EXPECT_EQ(run.exitStatus, 0) << run.output << run.wineLog;
        const StatusRecord last = lastRecord();
        EXPECT_EQ(last.phase, "complete");
        EXPECT_EQ(last.attempt, c.lastAttempt);
        EXPECT_EQ(cacheFiles(), c.files);
        EXPECT_EQ(sha256OfFile(hostFile("payload.7z")), segmentedBuild().digest);
        expectLines(run.output, c.output);
        // Wine still refuses the option; only this variant takes the refusal as accepted.
        EXPECT_NE(run.wineLog.find("unimplemented option 195"), std::string::npos) << run.wineLog;

        const std::vector<RecordedRequest> requests = server->requests();
        switch (c.expect) {
            case Expect::FourRanges:
                expectSegmentedAttempt(requests, kFreshRanges, server->etag());
                break;
            case Expect::SingleStreamAfterProbe: {
                std::vector<std::string> ranges;
                for (const RecordedRequest& request : requests) {
                    ranges.push_back(request.header("Range"));
                }
                EXPECT_EQ(ranges, (std::vector<std::string>{kProbeRange, ""}));
                break;
            }
            case Expect::CutWorkerRetried: {
                ASSERT_EQ(requests.size(), 10u) << "two attempts of a probe and four ranges";
                const std::vector<RecordedRequest> first(requests.begin(), requests.begin() + 5);
                const std::vector<RecordedRequest> second(requests.begin() + 5, requests.end());
                expectSegmentedAttempt(first, kFreshRanges, server->etag());
                // The cut range resumes exactly after the mebibyte it got; every other range
                // after whatever its worker had received when the failure stopped it.
                const std::string cut = requests[2].header("Range");
                const std::size_t index =
                    std::find(kFreshRanges.begin(), kFreshRanges.end(), cut) - kFreshRanges.begin();
                ASSERT_LT(index, kFreshRanges.size()) << cut;
                const std::string resumed =
                    "bytes=" + std::to_string(kSegments[index].first + 1048576) + "-" +
                    std::to_string(kSegments[index].last);
                bool seen = false;
                for (const RecordedRequest& request : second) {
                    seen = seen || request.header("Range") == resumed;
                }
                EXPECT_TRUE(seen) << "no request for " << resumed;
                ASSERT_FALSE(second.empty());
                EXPECT_EQ(second[0].header("Range"), kProbeRange);
                EXPECT_LE(requestedBytes(second, kPayloadSize), kPayloadSize - 1048576);
                break;
            }
        }
    }
}

// A probe whose head contradicts itself is refused at once, not retried, whichever line Wine's
// WinHTTP would follow; a host that speaks only TLS 1.3 never gets a request.
TEST_F(WineSegmentedTest, AProbeThatCannotBeTrustedEndsTheRun) {
    struct Case {
        const char* name;
        Script script;
        int lastAttempt;
        std::vector<std::uint32_t> codes;  // any of them
        std::size_t requests;
        std::string line;  // in the launcher's output
    };
    const std::vector<Case> cases{
        {.name = "Content-Length 1, then 9437187",
         .script = {.secondContentLength = "9437187"},
         .lastAttempt = 1,
         .codes = {200003},
         .requests = 1,
         .line = "it sent Content-Length lines with different values (exit 3, code 200003)"},
        {.name = "Content-Range right, then of another size",
         .script = {.secondContentRange = "bytes 0-0/9437187"},
         .lastAttempt = 1,
         .codes = {200001},
         .requests = 1,
         .line = "it sent Content-Range lines with different values (exit 3, code 200001)"},
        {.name = "TLS 1.3 only",
         .script = {.tls13Only = true},
         .lastAttempt = 3,
         .codes = {12175, 12157},
         .requests = 0,
         .line = "the secure connection to it could not be set up: the TLS handshake failed (it "
                 "may not speak TLS 1.2, or this machine may not trust its certificate for its "
                 "name) (exit 3, code "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        const auto server = startServer(c.script);

        const WineRun run = launch(segmentedBuild().exe);

        EXPECT_EQ(run.exitStatus, 3) << run.output << run.wineLog;
        const StatusRecord last = lastRecord();
        EXPECT_EQ(last.phase, "error");
        EXPECT_EQ(last.attempt, c.lastAttempt);
        EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), last.code), c.codes.end())
            << "code " << last.code;
        EXPECT_EQ(cacheFiles(), (std::vector<std::string>{"download.lock", "status.txt"}));
        expectLines(run.output, {c.line});
        EXPECT_EQ(server->requests().size(), c.requests);
    }
}

TEST_F(WineSegmentedTest, EndedEarlyThenResumed) {
    struct Case {
        const char* name;
        std::vector<std::string> launcherOptions;
        int exitStatus;
        std::string lastPhase;
        std::uint32_t lastCode;
        bool entityChanges;  // the next run meets the same bytes under other validators
    };
    const std::vector<Case> cases{
        {"terminated mid-segments",
         {"--terminate-at", "downloading:4194304"},
         1,
         "downloading",
         0,
         false},
        {"cancelled mid-segments",
         {"--cancel-at", "downloading:4194304"},
         2,
         "cancelled",
         1223,
         false},
        {"cancelled, then the validator changed: the segments are discarded",
         {"--cancel-at", "downloading:4194304"},
         2,
         "cancelled",
         1223,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        // Four connections of 1 MiB/s each: every segment holds bytes when the launcher acts.
        const auto server = startServer(slow(1 << 20));
        const WineRun first = launch(segmentedBuild().exe, c.launcherOptions);
        EXPECT_EQ(first.exitStatus, c.exitStatus) << first.output << first.wineLog;
        const StatusRecord last = lastRecord();
        EXPECT_EQ(last.phase, c.lastPhase);
        EXPECT_EQ(last.code, c.lastCode);
        EXPECT_EQ(last.attempt, 1);
        const bool terminated = c.launcherOptions.front() == "--terminate-at";
        ASSERT_EQ(terminated ? cacheFilesAfterTermination() : cacheFiles(), kSegmentsLeft);
        expectSegmentedAttempt(server->requests(), kFreshRanges, server->etag());
        const std::vector<std::string> resumed = rangesAfterSegmentFiles();
        ASSERT_EQ(resumed.size(), 4u) << "a segment was complete at the interruption";
        for (const std::string& range : resumed) {
            EXPECT_EQ(std::find(kFreshRanges.begin(), kFreshRanges.end(), range),
                      kFreshRanges.end())
                << "a segment file held nothing: " << range;
        }

        server->setScript({.alternateEntity = c.entityChanges});
        server->clearRequests();
        const WineRun next = launch(segmentedBuild().exe);
        EXPECT_EQ(next.exitStatus, 0) << next.output << next.wineLog;
        EXPECT_EQ(lastRecord().phase, "complete");
        EXPECT_EQ(lastRecord().attempt, 1);
        EXPECT_EQ(cacheFiles(), kSegmentedDone);
        EXPECT_EQ(sha256OfFile(hostFile("payload.7z")), segmentedBuild().digest);
        if (c.entityChanges) {
            expectSegmentedAttempt(server->requests(), kFreshRanges,
                                   server->etag(EtagMode::Strong, true));
        } else {
            expectSegmentedAttempt(server->requests(), resumed, server->etag());
        }
    }
}

// nginx as the release host: its own range and If-Range handling, fresh and after a run
// terminated in the middle of its segments.
TEST_F(WineSegmentedTest, DownloadsFromNginx) {
    if (!std::filesystem::exists("/usr/sbin/nginx")) {
        GTEST_SKIP() << "nginx is not installed";
    }
    struct Case {
        const char* name;
        bool terminateFirst;
    };
    const std::vector<Case> cases{
        {"fresh", false},
        {"terminated mid-segments, then resumed", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        // nginx's limit is per connection, as the release server's.
        Nginx nginx(segmentedBuild(), c.terminateFirst ? "1m" : "0");
        std::vector<std::string> resumed = kFreshRanges;
        if (c.terminateFirst) {
            const WineRun first =
                launch(segmentedBuild().exe, {"--terminate-at", "downloading:4194304"});
            EXPECT_EQ(first.exitStatus, 1) << first.output << first.wineLog;
            ASSERT_EQ(cacheFilesAfterTermination(), kSegmentsLeft);
            resumed = rangesAfterSegmentFiles();
            nginx.restart("0");
        }
        const WineRun run = launch(segmentedBuild().exe);
        EXPECT_EQ(run.exitStatus, 0) << run.output << run.wineLog;
        EXPECT_EQ(lastRecord().phase, "complete");
        EXPECT_EQ(cacheFiles(), kSegmentedDone);
        EXPECT_EQ(sha256OfFile(hostFile("payload.7z")), segmentedBuild().digest);
        // nginx logs each answer as it ends: the probe first, the ranges in any order.
        std::vector<std::string> ranges = nginx.ranges();
        ASSERT_FALSE(ranges.empty());
        EXPECT_EQ(ranges[0], kProbeRange);
        ranges.erase(ranges.begin());
        std::sort(ranges.begin(), ranges.end());
        std::sort(resumed.begin(), resumed.end());
        EXPECT_EQ(ranges, resumed);
        if (c.terminateFirst) {
            EXPECT_LT(nginx.bytesSent(), kPayloadSize);
        } else {
            EXPECT_EQ(nginx.bytesSent(), kPayloadSize + 1);
        }
    }
}

}  // namespace
}  // namespace quorvane::test

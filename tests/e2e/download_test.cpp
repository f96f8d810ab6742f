// The download mode of the real executables against the release server: fresh downloads with
// both engines, reuse of what the cache holds, retries, and a payload with the wrong content.
#include <functional>
#include <string>
#include <vector>

#include "e2e/child_process.h"
#include "e2e/sandbox_test.h"
#include "support/payload_generator.h"

namespace quorvane::test {
namespace {

const std::vector<std::string> kFresh{"connecting", "downloading", "verifying", "complete"};
const std::vector<std::string> kSegmentedDone{"download.lock",  "payload.7z",
                                              "segment-0.part", "segment-1.part",
                                              "segment-2.part", "segment-3.part",
                                              "segments.validator.txt", "status.txt"};
const std::vector<std::string> kSingleDone{"download.lock", "payload.7z", "status.txt",
                                           "validator.txt"};

std::vector<std::byte> damaged(std::vector<std::byte> bytes) {
    bytes[bytes.size() / 2] ^= std::byte{0x5a};
    return bytes;
}

std::vector<std::byte> garbage(std::uint64_t size) { return makePayload(size, kDemoSeed + 1); }

struct Case {
    const char* name;
    const Build& build;
    std::function<void(const Build&)> prepare;  // what an earlier run or producer left
    Script script;
    bool otherBytes = false;  // the server serves bytes of another payload of the right size
    int exitStatus;
    std::vector<std::string> phases;
    int lastAttempt;
    std::uint32_t lastCode;
    std::vector<std::string> files;
    // Payload bytes the server sent, at least; -1 for no request at all.
    long long minimumBytesSent;
    std::vector<std::pair<int, std::uint32_t>> retries = {};  // attempt and code of "retrying"
};

class DownloadTest : public SandboxTest {};

TEST_F(DownloadTest, RunsToTheExpectedEnd) {
    const Build& big = defaultBuild();
    const Build& small = smallBuild();
    const auto nothing = [](const Build&) {};
    const long long bigAll = static_cast<long long>(big.size);
    const long long smallAll = static_cast<long long>(small.size);
    Script fail503Twice;
    fail503Twice.failFirst = 2;
    Script fail503Always;
    fail503Always.failFirst = 1000;
    Script fail404;
    fail404.failFirst = 1000;
    fail404.failStatus = 404;
    const std::vector<std::string> retriedTwice{"connecting", "retrying",    "connecting",
                                                "retrying",   "connecting",  "downloading",
                                                "verifying",  "complete"};

    const std::vector<Case> cases{
        {"fresh, segmented", big, nothing, {}, false, 0, kFresh, 1, 0, kSegmentedDone, bigAll},
        {"fresh, single stream", small, nothing, {}, false, 0, kFresh, 1, 0, kSingleDone, smallAll},
        {"valid payload.7z is reused",
         big,
         [](const Build& b) { writeCacheFile(b, "payload.7z", b.payload()); },
         {}, false, 0, {"verifying", "complete"}, 0, 0,
         {"download.lock", "payload.7z", "status.txt"}, -1},
        {"damaged payload.7z is replaced",
         big,
         [](const Build& b) { writeCacheFile(b, "payload.7z", damaged(b.payload())); },
         {}, false, 0,
         {"verifying", "connecting", "downloading", "verifying", "complete"}, 1, 0,
         kSegmentedDone, bigAll},
        {"valid payload.bin is published",
         big,
         [](const Build& b) { writeCacheFile(b, "payload.bin", b.payload()); },
         {}, false, 0, {"verifying", "complete"}, 0, 0,
         {"download.lock", "payload.7z", "status.txt"}, -1},
        {"damaged full payload.part starts over",
         big,
         [](const Build& b) {
             writeCacheFile(b, "payload.part", damaged(b.payload()));
             writeCacheFile(b, "validator.txt", {std::byte{'"'}, std::byte{'x'}, std::byte{'"'}});
             // Stray segments of other bytes: none of them may reach the payload.
             const std::vector<std::byte> wrong = garbage(b.size);
             const std::uint64_t quarter = b.size / 4;
             for (int i = 0; i < 4; ++i) {
                 const auto first = wrong.begin() + static_cast<long>(quarter * i);
                 const auto last = i == 3 ? wrong.end() : first + static_cast<long>(quarter);
                 writeCacheFile(b, "segment-" + std::to_string(i) + ".part", {first, last});
             }
         },
         {}, false, 0,
         {"verifying", "connecting", "downloading", "verifying", "complete"}, 1, 0,
         kSegmentedDone, bigAll},
        {"503 twice, then success", small, nothing, fail503Twice, false, 0, retriedTwice, 3, 0,
         kSingleDone, smallAll, {{1, 100503}, {2, 100503}}},
        {"503 always", small, nothing, fail503Always, false, 3,
         {"connecting", "retrying", "connecting", "retrying", "connecting", "error"}, 3, 100503,
         {"download.lock", "payload.part", "status.txt"}, 0, {{1, 100503}, {2, 100503}}},
        {"404", small, nothing, fail404, false, 3, {"connecting", "error"}, 1, 100404,
         {"download.lock", "payload.part", "status.txt"}, 0},
        {"other bytes, segmented", big, nothing, {}, true, 4,
         {"connecting", "downloading", "verifying", "error"}, 1, 23,
         {"download.lock", "status.txt"}, bigAll},
        {"other bytes, single stream", small, nothing, {}, true, 4,
         {"connecting", "downloading", "verifying", "error"}, 1, 23,
         {"download.lock", "status.txt"}, smallAll},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        c.prepare(c.build);
        const auto server = startServer(c.build, c.script,
                                        c.otherBytes ? garbage(c.build.size) : std::vector<std::byte>{});
        const Finished run = runToEnd(fetchCommand(c.build));

        EXPECT_EQ(run.exitStatus, c.exitStatus);
        const std::vector<StatusRecord> records = parseRecords(run.output);
        EXPECT_EQ(phaseSequence(records), c.phases);
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back().attempt, c.lastAttempt);
        EXPECT_EQ(records.back().code, c.lastCode);
        EXPECT_EQ(records.back().total, c.build.size);
        // What the program printed last is what the status file holds.
        EXPECT_EQ(readCacheFile(c.build, "status.txt"),
                  run.output.substr(run.output.rfind("FAC_PROGRESS")));
        EXPECT_EQ(cacheFiles(c.build), c.files);
        std::vector<std::pair<int, std::uint32_t>> retries;
        for (const StatusRecord& record : records) {
            if (record.phase == "retrying") {
                retries.emplace_back(record.attempt, record.code);
            }
        }
        EXPECT_EQ(retries, c.retries);

        const std::vector<RecordedRequest> requests = server->requests();
        if (c.minimumBytesSent < 0) {
            EXPECT_TRUE(requests.empty());
            EXPECT_EQ(records.back().done, c.build.size);
        } else {
            EXPECT_GE(requestedBytes(requests, c.build.size),
                      static_cast<std::uint64_t>(c.minimumBytesSent));
        }
        if (c.exitStatus == 0) {
            EXPECT_EQ(sha256OfFile(hostFile(c.build, "payload.7z")), c.build.digest);
        }
    }
}

}  // namespace
}  // namespace quorvane::test

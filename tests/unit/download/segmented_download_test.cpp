#include "download/segmented_download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <span>
#include <thread>

#include "common/download_context.h"
#include "common/release_descriptor.h"
#include "support/captured_output.h"
#include "support/engine_fixture.h"
#include "support/sha256.h"
#include "verify/publication.h"

namespace quorvane {
namespace {

// Four segments of 524,289 bytes and a last one 3 bytes shorter.
constexpr std::uint64_t kSize = 2 * 1024 * 1024 + 1;
// Rounds up, so that four chunks cover the payload: 2,097,156 / 4 = 524,289. Segments 0 to 2 have
// that length, and segment 3 holds the remaining 524,286 bytes from offset 1,572,867.
constexpr std::uint64_t kChunk = (kSize + 3) / 4;

class SegmentedDownloadTest : public test::EngineTest {
  protected:
    SegmentedDownloadTest() { serve(kSize); }

    // The merged file the engine hands over stays open in merged_ until the next download.
    std::optional<Failure> download(bool* result = nullptr) {
        merged_.reset();
        testing::internal::CaptureStdout();
        auto failure = test::failureOf([&] { merged_ = downloadSegmented(job()); });
        records_ = test::endStdoutCapture();
        if (result != nullptr) {
            *result = merged_.has_value();
        }
        return failure;
    }

    std::string bytes(std::uint64_t offset, std::uint64_t count) const {
        return std::string(reinterpret_cast<const char*>(payload().data()) + offset, count);
    }
    static std::uint64_t first(int i) { return i * kChunk; }
    // The min() trims the last segment: for i = 3 the chunk would end at 2,097,156, but the
    // payload ends at 2,097,153.
    static std::uint64_t length(int i) { return std::min((i + 1) * kChunk, kSize) - first(i); }
    static std::wstring segment(int i) {
        const wchar_t* const names[] = {L"segment-0.part", L"segment-1.part", L"segment-2.part",
                                        L"segment-3.part"};
        return names[i];
    }

    // The state file of this payload (its digest and size) in four segments of `validator`.
    static std::string stateText(const std::string& validator) {
        // The size and the digest are written out as literals, so a change of kSize needs new ones
        // here. The validator comes last, with no line end after it.
        return "FAC_SEGMENTS_V1\n"
               "091c17b935824c0d6570eadf677573e467fb5f59833f635c43e61a38ad70b1ae\n"
               "2097153\n"
               "4\n" +
               validator;
    }

    bool noSegmentFilesLeft() const {
        for (int i = 0; i < 4; ++i) {
            if (cacheFileExists(segment(i))) {
                return false;
            }
        }
        return !cacheFileExists(L"segments.validator.txt");
    }

    // The ranged requests of the workers (all but the probe), as "first-last".
    std::vector<std::string> workerRanges() {
        std::vector<std::string> ranges;
        for (const auto& request : server().requests()) {
            // The probe can be told apart by its range, since a fresh segment 0 asks for
            // bytes=0-524288.
            if (request.header("Range") != "bytes=0-0") {
                ranges.push_back(request.header("Range"));
            }
        }
        // The workers run in parallel, so their requests arrive in no fixed order. The sort
        // compares text and not numbers, which puts "bytes=1048578-" before "bytes=524289-" in the
        // expected lists.
        std::sort(ranges.begin(), ranges.end());
        return ranges;
    }

    std::string records_;
    std::optional<HashedFile> merged_;
};

TEST_F(SegmentedDownloadTest, FirstRunFetchesFourRangesAndMergesThem) {
    // validator.txt belongs to the single stream. It must be gone afterwards, because it would
    // describe a payload.part that this run has replaced.
    writeCacheFile(L"validator.txt", "\"stale\"");
    bool result = false;
    EXPECT_EQ(test::describe(download(&result)), "none");
    EXPECT_TRUE(result);
    EXPECT_EQ(test::fingerprint(readCacheFile(L"payload.part")),
              test::fingerprint(bytes(0, kSize)));
    EXPECT_FALSE(cacheFileExists(L"validator.txt"));
    EXPECT_EQ(readCacheFile(L"segments.validator.txt"), stateText(server().etag()));
    // The merge leaves the segment files in place, each still holding its whole range.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(readCacheFile(segment(i)), bytes(first(i), length(i))) << i;
    }
    const auto requests = server().requests();
    // One probe and four workers. The probe has no validator to send yet; the workers send the one
    // it learned, so that a changed entity cannot supply part of the file.
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].header("Range"), "bytes=0-0");
    EXPECT_FALSE(requests[0].hasHeader("If-Range"));
    for (std::size_t i = 1; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].header("If-Range"), server().etag());
    }
    EXPECT_EQ(workerRanges(),
              (std::vector<std::string>{"bytes=0-524288", "bytes=1048578-1572866",
                                        "bytes=1572867-2097152", "bytes=524289-1048577"}));
}

TEST_F(SegmentedDownloadTest, ResumesEachSegmentAfterWhatItsFileHolds) {
    writeCacheFile(L"segments.validator.txt", stateText(server().etag()));
    writeCacheFile(segment(0), bytes(first(0), length(0)));
    // Segment 1 starts at 524,289 and holds 1,000 bytes, so its worker asks from 525,289. Segment
    // 3 asks from 1,572,867 + 7 = 1,572,874. Segments 0 and 2 are full and need no request.
    writeCacheFile(segment(1), bytes(first(1), 1000));
    writeCacheFile(segment(2), bytes(first(2), length(2)));
    writeCacheFile(segment(3), bytes(first(3), 7));
    bool result = false;
    EXPECT_EQ(test::describe(download(&result)), "none");
    EXPECT_TRUE(result);
    EXPECT_EQ(test::fingerprint(readCacheFile(L"payload.part")),
              test::fingerprint(bytes(0, kSize)));
    EXPECT_EQ(workerRanges(),
              (std::vector<std::string>{"bytes=1572874-2097152", "bytes=525289-1048577"}));
    // The transfer's first record counts what was on disk as done, and no rate for it.
    // 524,289 + 1,000 + 524,289 + 7 bytes present.
    EXPECT_NE(records_.find("|downloading|1049585|2097153|0|"), std::string::npos) << records_;
}

// The join hashes the bytes as it writes them: its digest must be that of what payload.part
// then holds, whatever stood there before, and only the payload's own bytes may be published,
// through the handle the join kept.
TEST_F(SegmentedDownloadTest, TheJoinsDigestIsOfTheFileItWroteAndDecidesThePublication) {
    struct Case {
        const char* name;
        bool segmentsOnDisk;      // four complete segments of this entity wait; else all fetched
        int damagedSegment;       // the middle byte of its file flipped on disk; -1 for none
        std::uint64_t stalePart;  // bytes of no payload that payload.part holds before
        bool published;
    };
    const Case cases[] = {
        {.name = "all fetched",
         .segmentsOnDisk = false,
         .damagedSegment = -1,
         .stalePart = 0,
         .published = true},
        {.name = "complete segments found",
         .segmentsOnDisk = true,
         .damagedSegment = -1,
         .stalePart = 0,
         .published = true},
        {.name = "a longer stale payload.part",
         .segmentsOnDisk = true,
         .damagedSegment = -1,
         .stalePart = kSize + 4096,
         .published = true},
        {.name = "first segment damaged",
         .segmentsOnDisk = true,
         .damagedSegment = 0,
         .stalePart = 0,
         .published = false},
        {.name = "last segment damaged",
         .segmentsOnDisk = true,
         .damagedSegment = 3,
         .stalePart = 0,
         .published = false},
    };
    const CachePaths& paths = context().paths;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string expected = bytes(0, kSize);
        if (c.segmentsOnDisk) {
            writeCacheFile(L"segments.validator.txt", stateText(server().etag()));
            for (int i = 0; i < 4; ++i) {
                std::string held = bytes(first(i), length(i));
                if (i == c.damagedSegment) {
                    held[held.size() / 2] ^= 0x20;
                    expected[first(i) + held.size() / 2] ^= 0x20;
                }
                writeCacheFile(segment(i), held);
            }
        }
        if (c.stalePart > 0) {
            writeCacheFile(L"payload.part", std::string(c.stalePart, 'x'));
        }
        server().clearRequests();
        bool result = false;
        EXPECT_EQ(test::describe(download(&result)), "none");
        ASSERT_TRUE(result);
        EXPECT_EQ(server().requests().size(), c.segmentsOnDisk ? 1u : 5u)
            << "the probe, then four ranges when nothing waits on disk";

        const std::string part = readCacheFile(L"payload.part");
        EXPECT_EQ(test::fingerprint(part), test::fingerprint(expected));
        EXPECT_EQ(merged_->digest, test::sha256Hex(std::as_bytes(std::span(part))));
        // Until it is published, nobody may write the file that digest vouches for.
        const HANDLE writer = ::CreateFileW(paths.partPath.c_str(), GENERIC_WRITE,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));

        EXPECT_EQ(publishIfGenuine(*merged_, paths.archivePath, descriptor()).published,
                  c.published);
        merged_.reset();
        EXPECT_EQ(cacheFileExists(L"payload.7z"), c.published);
        EXPECT_EQ(cacheFileExists(L"payload.part"), !c.published);
        if (c.published) {
            EXPECT_EQ(test::fingerprint(readCacheFile(L"payload.7z")),
                      test::fingerprint(bytes(0, kSize)));
        }
        std::remove(cacheFile(L"payload.7z").c_str());
        std::remove(cacheFile(L"payload.part").c_str());
        removeSegmentFiles(paths);
    }
}

// The state file a run finds beside a first segment it cannot use.
enum class StateFile { ThisEntity, AnotherEntity, None };

struct UnusableSegmentCase {
    const char* name;
    StateFile state;
    std::uint64_t segmentZeroSize;  // of bytes that are not the payload's
};

// 524,290 is one byte more than segment 0 can hold. The other two cases use exactly 524,289 bytes,
// which looks complete, so the state file is the one sign that the bytes do not belong.
const UnusableSegmentCase kUnusableSegmentCases[] = {
    {.name = "segment longer than its range",
     .state = StateFile::ThisEntity,
     .segmentZeroSize = 524290},
    {.name = "state file of another entity",
     .state = StateFile::AnotherEntity,
     .segmentZeroSize = 524289},
    {.name = "no state file", .state = StateFile::None, .segmentZeroSize = 524289},
};

TEST_F(SegmentedDownloadTest, DiscardsSegmentsThatDoNotFitOrBelongToAnotherEntity) {
    for (const UnusableSegmentCase& c : kUnusableSegmentCases) {
        SCOPED_TRACE(c.name);
        switch (c.state) {
            case StateFile::ThisEntity:
                writeCacheFile(L"segments.validator.txt", stateText(server().etag()));
                break;
            case StateFile::AnotherEntity:
                writeCacheFile(L"segments.validator.txt", stateText("\"another\""));
                break;
            case StateFile::None:
                // The case before leaves a state file for the current entity, which would make the
                // wrong bytes look usable.
                std::remove(cacheFile(L"segments.validator.txt").c_str());
                break;
        }
        writeCacheFile(segment(0), std::string(c.segmentZeroSize, 'x'));
        server().clearRequests();
        EXPECT_EQ(test::describe(download()), "none");
        EXPECT_EQ(test::fingerprint(readCacheFile(L"payload.part")),
                  test::fingerprint(bytes(0, kSize)));
        EXPECT_EQ(readCacheFile(L"segments.validator.txt"), stateText(server().etag()));
        // Clears the segments this case fetched, so that the next one starts with nothing but its
        // own segment 0.
        for (int i = 0; i < 4; ++i) {
            std::remove(cacheFile(segment(i)).c_str());
        }
    }
}

struct UnservedRangesCase {
    const char* name;
    test::Script script;
};

// The last two cases turn Last-Modified off as well, so no date can stand in for the missing or
// weak ETag. If-Range needs a strong validator to tie the workers' ranges to one entity.
const UnservedRangesCase kUnservedRangesCases[] = {
    {.name = "probe answered 200", .script = {.ignoreRanges = true}},
    {.name = "probe answered 416", .script = {.answer416 = true}},
    {.name = "no validator", .script = {.etag = test::EtagMode::None, .lastModified = false}},
    {.name = "only a weak ETag", .script = {.etag = test::EtagMode::Weak, .lastModified = false}},
};

TEST_F(SegmentedDownloadTest, GivesWayToTheSingleStreamWhenRangesCannotBeServed) {
    for (const UnservedRangesCase& c : kUnservedRangesCases) {
        SCOPED_TRACE(c.name);
        // No worker gets to touch this file, yet giving way has to remove it along with the rest.
        writeCacheFile(segment(2), "leftover");
        server().setScript(c.script);
        server().clearRequests();
        bool result = true;
        EXPECT_EQ(test::describe(download(&result)), "none");
        EXPECT_FALSE(result);
        EXPECT_EQ(server().requests().size(), 1u) << "no worker started";
        EXPECT_TRUE(noSegmentFilesLeft());
    }
}

TEST_F(SegmentedDownloadTest, AnEntityChangingUnderTheWorkersGivesWayToo) {
    test::Script changing;
    changing.changeEntityAfter = 1;  // the probe sees the old entity, the workers the new one
    server().setScript(changing);
    bool result = true;
    EXPECT_EQ(test::describe(download(&result)), "none");
    EXPECT_FALSE(result);
    EXPECT_TRUE(noSegmentFilesLeft());
    EXPECT_EQ(context().progress.bytesDone(), 0u);
}

TEST_F(SegmentedDownloadTest, RefusedConnectionPoolingOptionGivesWay) {
    layer::Machine refusing = settings();
    refusing.refuseDisableGlobalPooling = true;
    configure(refusing);
    bool result = true;
    EXPECT_EQ(test::describe(download(&result)), "none");
    EXPECT_FALSE(result);
    // Not even the probe is sent: the refusal is noticed before any request reaches the server.
    EXPECT_TRUE(server().requests().empty());
}

TEST_F(SegmentedDownloadTest, CancellationStopsAndJoinsEveryWorkerAndKeepsTheirBytes) {
    const wchar_t* name = L"Local\\QuorvaneDownloadCancel-5152";
    // A manual-reset event stays signalled once set, so one SetEvent reaches all the workers. An
    // auto-reset event would release a single wait.
    const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, name);
    ASSERT_NE(event, nullptr);
    // The context gets a handle of its own, with the right to wait but not to set. The test keeps
    // the first handle for SetEvent and closes it itself.
    context().cancelEvent.reset(::OpenEventW(SYNCHRONIZE, FALSE, name));
    ASSERT_TRUE(context().cancelEvent.valid()) << ::GetLastError();
    test::Script slow;
    // At this rate a single segment of 524,289 bytes takes more than 2.6 seconds, which leaves
    // time for the event to land in mid-body.
    slow.rateBytesPerSecond = 200000;
    server().setScript(slow);
    std::thread launcher = onceBytesArrive({segment(0), segment(1), segment(2), segment(3)},
                                           [event] { ::SetEvent(event); });
    const auto failure = download();
    // The thread uses the event handle, so it has to end before the handle is closed.
    launcher.join();
    ::CloseHandle(event);
    EXPECT_EQ(test::describe(failure), "2/1223/final");
    EXPECT_TRUE(cacheFileExists(L"segments.validator.txt"));
    std::uint64_t kept = 0;
    for (int i = 0; i < 4; ++i) {
        const std::string held = readCacheFile(segment(i));
        // What a segment holds must be a prefix of its own range, or a later resume would append
        // to wrong bytes.
        EXPECT_EQ(test::fingerprint(held), test::fingerprint(bytes(first(i), held.size()))) << i;
        kept += held.size();
    }
    // The two bounds together show that the run stopped in mid-body and still kept what had
    // arrived.
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, kSize);
}

TEST_F(SegmentedDownloadTest, AnInterruptedTransferEndsTheWorkersAndKeepsTheirBytes) {
    struct Case {
        const char* name;
        test::Script script;
        std::uint64_t clockJumpMs;  // once the first bytes are on disk
        std::string failure;
    };
    // In the first case a clock jump of 0 changes nothing, and the cut at 100,000 bytes ends the
    // bodies. The second jumps one millisecond past thirty minutes while the slow bodies are still
    // running.
    const Case cases[] = {
        {"connections closed mid-body", {.cutBodyAfter = 100000}, 0, "3/12030/retryable"},
        {"past the time limit", {.rateBytesPerSecond = 200000}, 1800001, "3/1460/retryable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An interrupted run keeps its segments by design, so the second case would otherwise
        // resume the first one's bytes.
        removeSegmentFiles(context().paths);
        server().setScript(c.script);
        std::thread clock = onceBytesArrive({segment(0), segment(1), segment(2), segment(3)},
                                            [&c] { layer::advanceClock(c.clockJumpMs); });
        const auto failure = download();
        clock.join();
        EXPECT_EQ(test::describe(failure), c.failure);
        EXPECT_TRUE(cacheFileExists(L"segments.validator.txt"));
        std::uint64_t kept = 0;
        for (int i = 0; i < 4; ++i) {
            const std::string held = readCacheFile(segment(i));
            EXPECT_EQ(test::fingerprint(held), test::fingerprint(bytes(first(i), held.size())))
                << i;
            kept += held.size();
        }
        EXPECT_GT(kept, 0u);
        EXPECT_LT(kept, kSize);
    }
}

TEST_F(SegmentedDownloadTest, JudgementPutsLocalFailuresFirstAndNetworkFailuresLast) {
    const Failure network{FailureKind::Network, 100503, true, {}, {}};
    const Failure diskFull{FailureKind::FileSystem, ERROR_DISK_FULL, false, {}, {}};
    const Failure tooMuch{FailureKind::Verification, 200004, false, {}, {}};
    struct Slot {
        Failure failure{};
        bool parallelUnavailable = false;
        bool complete = true;
    };
    struct Case {
        const char* name;
        std::array<Slot, 4> slots;
        std::string outcome;  // "true", "false" or the thrown failure
    } cases[] = {
        {"all complete", {}, "true"},
        {"network before disk full", {{{network}, {}, {diskFull}, {}}}, "5/112/final"},
        {"verification after network", {{{network}, {tooMuch}, {}, {}}}, "4/200004/final"},
        {"network and parallel unavailable", {{{network}, {}, {Failure{}, true}, {}}}, "false"},
        {"disk full and parallel unavailable",
         {{{Failure{}, true}, {diskFull}, {}, {}}},
         "5/112/final"},
        {"network only", {{{}, {}, {}, {network}}}, "3/100503/retryable"},
        {"short segment", {{{}, {Failure{}, false, false}, {}, {}}}, "3/38/retryable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Segments segments;
        for (int i = 0; i < 4; ++i) {
            segments[i].firstByte = first(i);
            segments[i].lastByte = first(i) + length(i) - 1;
            segments[i].received = c.slots[i].complete ? length(i) : length(i) - 1;
            segments[i].failure = c.slots[i].failure;
            segments[i].parallelUnavailable = c.slots[i].parallelUnavailable;
        }
        bool result = false;
        const auto failure = test::failureOf([&] { result = judgeSegments(job(), segments); });
        EXPECT_EQ(failure ? test::describe(failure) : (result ? "true" : "false"), c.outcome);
    }
}

}  // namespace
}  // namespace quorvane

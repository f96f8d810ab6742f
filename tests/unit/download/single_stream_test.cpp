#include "download/single_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/download_context.h"
#include "common/release_descriptor.h"
#include "platform/posix/machine.h"
#include "support/captured_output.h"
#include "support/engine_fixture.h"

namespace quorvane {
namespace {

// 300,000 is 4 x 65,536 + 37,856, so even with full reads the last one is short.
constexpr std::uint64_t kSize = 300000;  // not a multiple of the 64 KiB read size

class SingleStreamTest : public test::EngineTest {
  protected:
    SingleStreamTest() { serve(kSize); }

    std::optional<Failure> download() {
        testing::internal::CaptureStdout();
        auto failure = test::failureOf([this] { downloadSingleStream(job()); });
        records_ = test::endStdoutCapture();
        return failure;
    }

    std::string payloadBytes(std::size_t count = kSize) const {
        return std::string(reinterpret_cast<const char*>(payload().data()), count);
    }

    // The partial file holds a prefix of the payload, and how long it is.
    std::size_t partPrefixLength() const {
        // An empty file passes as a prefix of length 0, so tests that need kept bytes also check
        // that the result is above 0.
        const std::string part = readCacheFile(L"payload.part");
        EXPECT_EQ(test::fingerprint(part), test::fingerprint(payloadBytes(part.size())))
            << "payload.part is a prefix of the payload";
        return part.size();
    }

    void script(test::Script s) { server().setScript(s); }

    // Interrupts a first attempt after `bytes` body bytes, leaving a partial file to resume.
    std::size_t interruptAfter(std::int64_t bytes, test::Script base = {}) {
        // `base` is a copy, and its other settings stay in force when the cut is lifted below. The
        // resume then meets the same kind of ETag as the first attempt did.
        base.cutBodyAfter = bytes;
        script(base);
        const auto failure = download();
        EXPECT_TRUE(failure && failure->kind == FailureKind::Network && failure->retryable)
            << test::describe(failure);
        base.cutBodyAfter = -1;
        script(base);
        // Forgets the interrupted attempt's request, so that the next one is requests()[0].
        server().clearRequests();
        return partPrefixLength();
    }

    std::string records_;
};

TEST_F(SingleStreamTest, FirstRunFetchesTheWholeEntityAndKeepsItsStrongEtag) {
    EXPECT_EQ(test::describe(download()), "none");
    EXPECT_EQ(test::fingerprint(readCacheFile(L"payload.part")), test::fingerprint(payloadBytes()));
    EXPECT_EQ(readCacheFile(L"validator.txt"), server().etag());
    EXPECT_EQ(context().progress.bytesDone(), kSize);
    const auto requests = server().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].hasHeader("Range"));
    EXPECT_EQ(requests[0].header("Accept-Encoding"), "identity");
    EXPECT_EQ(requests[0].header("Cache-Control"), "no-cache");
    EXPECT_NE(records_.find("|connecting|"), std::string::npos);
    EXPECT_NE(records_.find("|downloading|"), std::string::npos);
}

// A strong ETag is the validator to resume with; a weak one is no use in If-Range, so the
// Last-Modified date stands in.
TEST_F(SingleStreamTest, ResumesAfterAnInterruptedBodyWithTheValidatorIfRangeAccepts) {
    struct Case {
        const char* name;
        test::EtagMode etag;
        bool byDate;  // the validator is the Last-Modified date, not the ETag
    };
    const Case cases[] = {
        {"strong ETag", test::EtagMode::Strong, false},
        {"weak ETag", test::EtagMode::Weak, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(cacheFile(L"payload.part").c_str());
        std::remove(cacheFile(L"validator.txt").c_str());
        context().progress.restartAt(0);
        test::Script script;
        script.etag = c.etag;
        const std::size_t kept = interruptAfter(100000, script);
        ASSERT_GT(kept, 0u);
        const std::string validator = c.byDate ? server().lastModified() : server().etag();
        EXPECT_EQ(readCacheFile(L"validator.txt"), validator);
        EXPECT_EQ(test::describe(download()), "none");
        EXPECT_EQ(test::fingerprint(readCacheFile(L"payload.part")),
                  test::fingerprint(payloadBytes()));
        const auto requests = server().requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].header("Range"), "bytes=" + std::to_string(kept) + "-");
        EXPECT_EQ(requests[0].header("If-Range"), validator);
    }
}

TEST_F(SingleStreamTest, AnEntityChangedUnderAResumeClearsThePartialDownload) {
    interruptAfter(100000);
    test::Script changed;
    changed.alternateEntity = true;  // the entity has changed since the interruption
    changed.ignoreIfRange = true;    // and the server sends its range anyway
    script(changed);
    EXPECT_EQ(test::describe(download()), "3/200002/retryable");
    EXPECT_EQ(readCacheFile(L"payload.part").size(), 0u);
    EXPECT_FALSE(cacheFileExists(L"validator.txt"));
    EXPECT_EQ(context().progress.bytesDone(), 0u);
}

TEST_F(SingleStreamTest, AWholeEntityAnswerToAResumeRestartsWithinTheSameAnswer) {
    interruptAfter(100000);
    test::Script ignoring;
    ignoring.ignoreRanges = true;
    script(ignoring);
    // A 200 body starts at byte 0. The kept bytes have to go before it is written, or the file
    // would come out longer than the payload.
    EXPECT_EQ(test::describe(download()), "none");
    EXPECT_EQ(test::fingerprint(readCacheFile(L"payload.part")), test::fingerprint(payloadBytes()));
    EXPECT_EQ(readCacheFile(L"validator.txt"), server().etag());
}

TEST_F(SingleStreamTest, WithoutAValidatorAnInterruptionCostsTheWholeFile) {
    test::Script bare;
    bare.etag = test::EtagMode::None;
    bare.lastModified = false;
    interruptAfter(100000, bare);
    // The file is there but empty, which records that the answer offered nothing to resume with.
    // The next attempt then sends no Range, although partial bytes are on disk.
    EXPECT_TRUE(cacheFileExists(L"validator.txt"));
    EXPECT_EQ(readCacheFile(L"validator.txt"), "");
    EXPECT_EQ(test::describe(download()), "none");
    const auto requests = server().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].hasHeader("Range"));
    EXPECT_EQ(test::fingerprint(readCacheFile(L"payload.part")), test::fingerprint(payloadBytes()));
}

TEST_F(SingleStreamTest, AFullLengthPartialFileIsAnswered416AndCleared) {
    writeCacheFile(L"payload.part", payloadBytes());
    writeCacheFile(L"validator.txt", server().etag());
    EXPECT_EQ(test::describe(download()), "3/100416/retryable");
    // The payload's last byte is number 299,999, so a range from 300,000 cannot be satisfied. The
    // files are cleared because the same request would otherwise get the same answer on the next
    // attempt.
    EXPECT_EQ(server().requests().at(0).header("Range"), "bytes=300000-");
    EXPECT_EQ(readCacheFile(L"payload.part").size(), 0u);
    EXPECT_FALSE(cacheFileExists(L"validator.txt"));
}

TEST_F(SingleStreamTest, StartsFromZeroWhenThePartialFileOrItsValidatorCannotBeTrusted) {
    struct Case {
        const char* name;
        std::string part;
        // Each row spoils one thing: a file of 300,002 bytes, a validator whose line end cannot go
        // into a header, one that is too long, and one that is empty. None of them is a failure;
        // the attempt fetches the whole entity.
        std::string validator;
    } cases[] = {
        {"partial file longer than the payload", payloadBytes() + "xx", "\"x\""},
        {"validator with a line end", payloadBytes(1000), "\"abc\"\r\n"},
        {"validator of 1025 bytes", payloadBytes(1000), std::string(1025, 'v')},
        {"no validator", payloadBytes(1000), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeCacheFile(L"payload.part", c.part);
        writeCacheFile(L"validator.txt", c.validator);
        server().clearRequests();
        EXPECT_EQ(test::describe(download()), "none");
        ASSERT_EQ(server().requests().size(), 1u);
        EXPECT_FALSE(server().requests()[0].hasHeader("Range"));
        EXPECT_EQ(test::fingerprint(readCacheFile(L"payload.part")),
                  test::fingerprint(payloadBytes()));
    }
}

TEST_F(SingleStreamTest, AnOversizeValidatorFileFailsBeforeAnyRequest) {
    // 4,097 bytes is one more than the small-text reader accepts, which gives its code 13. Unlike
    // the 1,025-byte validator above, this ends the attempt as a final failure.
    writeCacheFile(L"validator.txt", std::string(4097, 'v'));
    EXPECT_EQ(test::describe(download()), "5/13/final");
    EXPECT_TRUE(server().requests().empty());
}

// One answer with a validator no resume can use, whole or cut short, and then the genuine host:
// what it leaves must never fail the attempts after it.
struct UnusableValidatorCase {
    const char* name;
    test::Script hostile;  // of the first answer
    bool bodyWhole;        // the first answer's body arrives whole
};

// The quotes count towards the length: 7,998 + 2 = 8,000 and 1,023 + 2 = 1,025 characters.
const UnusableValidatorCase kUnusableValidatorCases[] = {
    {.name = "8,000-character ETag",
     .hostile = {.etagOverride = "\"" + std::string(7998, 'e') + "\""},
     .bodyWhole = true},
    {.name = "8,000-character ETag, body cut",
     .hostile = {.etagOverride = "\"" + std::string(7998, 'e') + "\"", .cutBodyAfter = 100000},
     .bodyWhole = false},
    {.name = "1,025-character ETag, body cut",
     .hostile = {.etagOverride = "\"" + std::string(1023, 'e') + "\"", .cutBodyAfter = 100000},
     .bodyWhole = false},
};

TEST_F(SingleStreamTest, AnUnusableValidatorIsStoredEmptyAndNeverWedgesLaterAttempts) {
    for (const UnusableValidatorCase& c : kUnusableValidatorCases) {
        SCOPED_TRACE(c.name);
        // Starts each case from empty files, so that the first request is for the whole entity.
        writeCacheFile(L"payload.part", "");
        writeCacheFile(L"validator.txt", "");
        script(c.hostile);
        const auto first = download();
        if (c.bodyWhole) {
            EXPECT_EQ(test::describe(first), "none");
        } else {
            EXPECT_TRUE(first && first->kind == FailureKind::Network && first->retryable)
                << test::describe(first);
        }
        // Storing the 8,000 characters as they came would make a file over the 4,096-byte limit,
        // and later attempts would fail on reading it before sending a request. An empty file just
        // means a start from zero.
        EXPECT_TRUE(cacheFileExists(L"validator.txt"));
        EXPECT_EQ(readCacheFile(L"validator.txt").size(), 0u)
            << "an unusable validator is stored empty";

        script({});
        server().clearRequests();
        EXPECT_EQ(test::describe(download()), "none");
        ASSERT_EQ(server().requests().size(), 1u);
        // Even after a complete first body the next attempt asks for everything, because without a
        // validator the bytes on disk cannot be tied to an entity.
        EXPECT_FALSE(server().requests()[0].hasHeader("Range"));
        EXPECT_EQ(test::fingerprint(readCacheFile(L"payload.part")),
                  test::fingerprint(payloadBytes()));
        EXPECT_EQ(readCacheFile(L"validator.txt"), server().etag());
    }
}

// A body in a content coding is not the payload's bytes: refused before it is read, and before
// the partial file or its validator change, whatever the status of the answer, and however many
// Content-Encoding lines come before the one that names the coding.
TEST_F(SingleStreamTest, AnEncodedAnswerIsRefusedBeforeAnythingChanges) {
    // Rows that name no encodings get the single gzip line from the member's default. The
    // identityFirst rows show that looking at the first Content-Encoding line alone is not enough.
    struct Case {
        const char* name;
        bool resume;        // a partial file and its validator wait
        bool ignoreRanges;  // the server answers 200 to the resume
        std::vector<std::string> encodings = {"Content-Encoding: gzip"};
    };
    const std::vector<std::string> identityFirst = {"Content-Encoding: identity",
                                                    "Content-Encoding: gzip"};
    const Case cases[] = {
        {"200 to a first request", false, false},
        {"206 to a resume", true, false},
        {"200 to a resume", true, true},
        {"identity, then gzip, 200 to a first request", false, false, identityFirst},
        {"identity, then gzip, 206 to a resume", true, false, identityFirst},
        {"identity, then gzip, 200 to a resume", true, true, identityFirst},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 100,000 bytes with a matching validator make the attempt a resume, and two empty files
        // make it a first request.
        writeCacheFile(L"payload.part", c.resume ? payloadBytes(100000) : "");
        writeCacheFile(L"validator.txt", c.resume ? server().etag() : "");
        test::Script encoded;
        encoded.extraHeaders = c.encodings;
        encoded.ignoreRanges = c.ignoreRanges;
        script(encoded);
        server().clearRequests();
        EXPECT_EQ(test::describe(download()), "3/200005/final");
        EXPECT_EQ(server().requests().size(), 1u);
        EXPECT_EQ(readCacheFile(L"payload.part").size(), c.resume ? 100000u : 0u);
        // Called for the check inside it: the kept bytes must still be the payload's own, not just
        // as many as before.
        partPrefixLength();
        EXPECT_EQ(readCacheFile(L"validator.txt"), c.resume ? server().etag() : "");
    }
}

TEST_F(SingleStreamTest, AWrongContentLengthFailsBeforeAnyByteIsWritten) {
    test::Script lying;
    // The header says 12,345 where 300,000 is expected, so the mismatch can be seen before the
    // body is read.
    lying.contentLengthOverride = "12345";
    script(lying);
    EXPECT_EQ(test::describe(download()), "3/200003/final");
    EXPECT_EQ(readCacheFile(L"payload.part").size(), 0u);
}

TEST_F(SingleStreamTest, ABodyRunningPastThePayloadStopsBeforeTheCrossingChunk) {
    // The server's entity is 1000 bytes longer than the payload this build expects.
    useRelease(descriptor().expectedDigest, kSize - 1000);
    test::Script unbounded;
    // With a Content-Length of 300,000 against the expected 299,000, the attempt would already end
    // at the header check. Leaving it out makes the running count of body bytes the thing under
    // test.
    unbounded.omitContentLength = true;
    script(unbounded);
    EXPECT_EQ(test::describe(download()), "4/200004/final");
    const std::size_t kept = partPrefixLength();
    // The chunk that would cross the limit is not written, not even in part. With full 64 KiB
    // reads, 262,144 bytes are kept, because the next 37,856 would pass 299,000.
    EXPECT_LE(kept, kSize - 1000);
    EXPECT_GT(kept, 0u);
}

TEST_F(SingleStreamTest, TheTransferTimeLimitEndsTheAttemptAndKeepsItsBytes) {
    test::Script slow;
    // The 300,000 bytes would take about 3 seconds at this rate, so the clock jump comes while the
    // body is still arriving.
    slow.rateBytesPerSecond = 100000;
    script(slow);
    std::thread clock = onceBytesArrive({L"payload.part"}, [] { layer::advanceClock(1800001); });
    const auto failure = download();
    clock.join();
    EXPECT_EQ(test::describe(failure), "3/1460/retryable");
    EXPECT_GT(partPrefixLength(), 0u);
    // The validator stays beside the kept bytes, so a retry can resume where this attempt stopped.
    EXPECT_EQ(readCacheFile(L"validator.txt"), server().etag());
}

TEST_F(SingleStreamTest, CancellationDuringTheBodyKeepsTheFilesForALaterRun) {
    const HANDLE event =
        ::CreateEventW(nullptr, TRUE, FALSE, L"Local\\QuorvaneDownloadCancel-5151");
    ASSERT_NE(event, nullptr);
    // The context owns this second handle, opened for waiting alone. The test sets and closes the
    // first one.
    context().cancelEvent.reset(
        ::OpenEventW(SYNCHRONIZE, FALSE, L"Local\\QuorvaneDownloadCancel-5151"));
    ASSERT_TRUE(context().cancelEvent.valid()) << ::GetLastError();
    test::Script slow;
    slow.rateBytesPerSecond = 100000;
    script(slow);
    // download() blocks this thread, so the event has to be set from another one.
    std::thread launcher = onceBytesArrive({L"payload.part"}, [event] { ::SetEvent(event); });
    const auto failure = download();
    // The join comes before CloseHandle because the other thread still uses the handle.
    launcher.join();
    ::CloseHandle(event);
    // Cancellation is final and not retryable, yet the partial file and its validator stay, so a
    // later run can resume.
    EXPECT_EQ(test::describe(failure), "2/1223/final");
    EXPECT_GT(partPrefixLength(), 0u);
    EXPECT_EQ(readCacheFile(L"validator.txt"), server().etag());
}

}  // namespace
}  // namespace quorvane

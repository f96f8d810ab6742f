// The download mode of the real executables against the release server: fresh downloads with
// both engines, reuse of what the cache holds, retries, and a payload with the wrong content.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "payload/payload_generator.h"
#include "sandbox/child_process.h"
#include "sandbox/sandbox_fixture.h"
#include "support/scoped_environment.h"

namespace quorvane::test {
namespace {

// Runs the real fetch program as a child process against a scripted release server and compares
// everything the run leaves: exit status, standard error, status records, cache files and the
// requests the server saw. downloadCases() supplies the table for whole runs, and expectRunEnds()
// plays one row: empty the cache, prepare it, start the server, run, compare. The two later tests
// put the server's ETag into files on disk, so they start the server before they fill the cache.
// Phase sequences and file lists shared by several rows are constants.
const std::vector<std::string> kFresh{"connecting", "downloading", "verifying", "complete"};
// The first "verifying" is for what the cache already held, the second for the new download. A
// cached payload that is valid ends after the first.
const std::vector<std::string> kReplaced{"verifying", "connecting", "downloading", "verifying",
                                         "complete"};
// The same path as kFresh up to the digest check, which fails. Rows that use it expect exit status
// 4 and code 23.
const std::vector<std::string> kMismatch{"connecting", "downloading", "verifying", "error"};
// Compared as a whole with what cacheFiles() returns, so both order and completeness count. The
// four segment files and their validator stay after a success, while no payload.part does.
const std::vector<std::string> kSegmentedDone{
    "download.lock",  "payload.7z",     "segment-0.part",         "segment-1.part",
    "segment-2.part", "segment-3.part", "segments.validator.txt", "status.txt"};
// The single stream leaves its validator under another name than the segmented engine, and no
// partial file.
const std::vector<std::string> kSingleDone{"download.lock", "payload.7z", "status.txt",
                                           "validator.txt"};

// Changes the middle byte and keeps the size, so only a check of the content can notice. XOR with
// a nonzero mask always changes the byte; for 8 bytes it is the one at index 4. The input must not
// be empty. It is taken by value, so the caller's bytes stay as they were.
std::vector<std::byte> damaged(std::vector<std::byte> bytes) {
    bytes[bytes.size() / 2] ^= std::byte{0x5a};
    return bytes;
}

// A payload of the wanted size from another seed. The error lines of the "other bytes" rows
// contain the SHA-256 of these bytes, so changing the seed, the generator or a build's size means
// changing those digests too.
std::vector<std::byte> garbage(std::uint64_t size) {
    return makePayload(size, kDemoSeed + 1);
}

// One whole run: what is there before, how the server behaves, and how it must end. Rows name
// their fields, and C++ requires them in the order declared here. A field without a default that a
// row leaves out becomes zero or empty; the build, being a reference, must be given.
struct Case {
    const char* name;
    // Only a reference, so the builds must outlive the table that downloadCases() returns.
    const Build& build;
    // Called once the cache is empty but before the server starts, so it cannot use the server's
    // ETag.
    std::function<void(const Build&)> prepare = [](const Build&) {};  // what was left before
    Script script = {};
    bool otherBytes = false;  // the server serves bytes of another payload of the right size
    // In the rows below, 0 is a published payload, 3 a failure to get an answer the program
    // accepts, and 4 a download with the wrong digest.
    int exitStatus;
    std::vector<std::string> phases;
    // Counted from 1; 0 when the cache already held a valid payload and no connection was tried.
    int lastAttempt;
    // The code of the last record, also named in the error line. An HTTP status appears as 100000
    // plus the status, so 503 gives 100503; 0 after a success.
    std::uint32_t lastCode = 0;
    // The exact content of the cache afterwards: a stray file fails the row just as a missing one
    // does.
    std::vector<std::string> files;
    // Payload bytes the server sent, at least; none where no request may reach it at all.
    std::optional<std::uint64_t> minimumBytesSent;
    // The attempt is the one that failed, and the code is its reason. Two 503 answers before a
    // success give {1, 100503} and {2, 100503}.
    std::vector<std::pair<int, std::uint32_t>> retries = {};  // attempt and code of "retrying"
    // Empty means that the program must print nothing there, which is what successful runs are
    // held to.
    std::string errorLine = {};                               // all of standard error
    std::string httpsProxy = {};  // the host's https_proxy for the run; none when empty
};

// Two Content-Encoding lines, the coding in the second.
const Script kIdentityThenGzip{
    .extraHeaders = {"Content-Encoding: identity", "Content-Encoding: gzip"}};
// Each failed attempt is followed by "retrying" and a new "connecting"; the third attempt goes
// through.
const std::vector<std::string> kRetriedTwice{"connecting", "retrying",    "connecting", "retrying",
                                             "connecting", "downloading", "verifying",  "complete"};

// There are three attempts in all: the third failure goes straight to "error", with no "retrying"
// after it.
const std::vector<std::string> kFailedThrice{"connecting", "retrying",   "connecting",
                                             "retrying",   "connecting", "error"};
// Shared by the TLS 1.3 rows of both engines and by the plain HTTP row, because the program
// reports all of them as the same failed handshake.
const std::string kHandshakeFailed =
    "quorvane-fetch: the release host release.quorvane.test: the secure connection to it could "
    "not be set up: the TLS handshake failed before its certificate was judged (it may not speak "
    "TLS 1.2, or not TLS at all) (exit 3, code 12175)\n";

// 70 header lines of 1000 bytes: past WinHTTP's 64 KiB bound for a head.
Script floodedHead() {
    // "X-Filler: " is 10 characters, the filler 988, and the line end 2, which makes 1000 bytes a
    // line. 70 lines give 70000 bytes, above the 65536 of 64 KiB; 65 lines would stay below it.
    return {.extraHeaders = std::vector<std::string>(70, "X-Filler: " + std::string(988, 'f'))};
}

class DownloadTest : public SandboxTest {
  protected:
    // The cases of a whole run, from what the cache holds before to how the run ended; the
    // builds are found at run time, so the table is made when it is asked for.
    static std::vector<Case> downloadCases();
    // Runs one case from an empty cache and checks how it ended.
    void expectRunEnds(const Case& c);
};

// Rows with `big` run the segmented engine on a fresh download, rows with `small` the single
// stream. This shows in what a failure leaves: the single stream keeps payload.part unless the
// digest was wrong, while the segmented rows end with only the lock and the status file.
std::vector<Case> DownloadTest::downloadCases() {
    const Build& big = defaultBuild();
    const Build& small = smallBuild();
    return {
        {.name = "fresh, segmented",
         .build = big,
         .exitStatus = 0,
         .phases = kFresh,
         .lastAttempt = 1,
         .files = kSegmentedDone,
         .minimumBytesSent = big.size},
        {.name = "fresh, single stream",
         .build = small,
         .exitStatus = 0,
         .phases = kFresh,
         .lastAttempt = 1,
         .files = kSingleDone,
         .minimumBytesSent = small.size},
        {.name = "valid payload.7z is reused",
         .build = big,
         .prepare = [](const Build& b) { writeCacheFile(b, "payload.7z", b.payload()); },
         .exitStatus = 0,
         .phases = {"verifying", "complete"},
         .lastAttempt = 0,
         .files = {"download.lock", "payload.7z", "status.txt"},
         .minimumBytesSent = std::nullopt},
        {.name = "damaged payload.7z is replaced",
         .build = big,
         .prepare = [](const Build& b) { writeCacheFile(b, "payload.7z", damaged(b.payload())); },
         .exitStatus = 0,
         .phases = kReplaced,
         .lastAttempt = 1,
         .files = kSegmentedDone,
         .minimumBytesSent = big.size},
        {.name = "valid payload.bin is published",
         .build = big,
         .prepare = [](const Build& b) { writeCacheFile(b, "payload.bin", b.payload()); },
         .exitStatus = 0,
         .phases = {"verifying", "complete"},
         .lastAttempt = 0,
         .files = {"download.lock", "payload.7z", "status.txt"},
         .minimumBytesSent = std::nullopt},
        {.name = "damaged full payload.part starts over",
         .build = big,
         .prepare =
             [](const Build& b) {
                 // Full size with one wrong byte: its length alone makes it look complete, so it
                 // must be rejected by its content and fetched again.
                 writeCacheFile(b, "payload.part", damaged(b.payload()));
                 // A quoted x, which has the form of an ETag.
                 writeCacheFile(b, "validator.txt",
                                {std::byte{'"'}, std::byte{'x'}, std::byte{'"'}});
                 // Stray segments of other bytes: none of them may reach the payload.
                 const std::vector<std::byte> wrong = garbage(b.size);
                 // Rounded down, so the last piece takes the remainder: a size of 10 would give
                 // pieces of 2, 2, 2 and 4 bytes.
                 const std::uint64_t quarter = b.size / 4;
                 for (int i = 0; i < 4; ++i) {
                     const auto first = wrong.begin() + static_cast<long>(quarter * i);
                     // Ending at wrong.end() for the last piece keeps the bytes that the rounding
                     // leaves over.
                     const auto last = i == 3 ? wrong.end() : first + static_cast<long>(quarter);
                     // The braces build a vector from the iterator pair, a copy of that piece.
                     writeCacheFile(b, "segment-" + std::to_string(i) + ".part", {first, last});
                 }
             },
         .exitStatus = 0,
         .phases = kReplaced,
         .lastAttempt = 1,
         .files = kSegmentedDone,
         .minimumBytesSent = big.size},
        {.name = "503 twice, then success",
         .build = small,
         .script = {.failFirst = 2},
         .exitStatus = 0,
         .phases = kRetriedTwice,
         .lastAttempt = 3,
         .files = kSingleDone,
         .minimumBytesSent = small.size,
         .retries = {{1, 100503}, {2, 100503}}},
        {.name = "503 always",
         .build = small,
         .script = {.failFirst = 1000},
         .exitStatus = 3,
         .phases = {"connecting", "retrying", "connecting", "retrying", "connecting", "error"},
         .lastAttempt = 3,
         .lastCode = 100503,
         .files = {"download.lock", "payload.part", "status.txt"},
         .minimumBytesSent = 0,
         .retries = {{1, 100503}, {2, 100503}},
         .errorLine = "quorvane-fetch: the release host release.quorvane.test: it answered HTTP "
                      "status 503 (exit 3, code 100503)\n"},
        {.name = "404",
         .build = small,
         .script = {.failFirst = 1000, .failStatus = 404},
         .exitStatus = 3,
         .phases = {"connecting", "error"},
         .lastAttempt = 1,
         .lastCode = 100404,
         .files = {"download.lock", "payload.part", "status.txt"},
         .minimumBytesSent = 0,
         .errorLine = "quorvane-fetch: the release host release.quorvane.test: it answered HTTP "
                      "status 404 (exit 3, code 100404)\n"},
        {.name = "gzip-encoded answer, single stream",
         .build = small,
         .script = {.gzipEncoding = true},
         .exitStatus = 3,
         .phases = {"connecting", "error"},
         .lastAttempt = 1,
         .lastCode = 200005,
         .files = {"download.lock", "payload.part", "status.txt"},
         .minimumBytesSent = 0,
         .errorLine = "quorvane-fetch: the release host release.quorvane.test: it sent the "
                      "payload with a Content-Encoding other than identity (exit 3, code "
                      "200005)\n"},
        {.name = "identity, then gzip, single stream",
         .build = small,
         .script = kIdentityThenGzip,
         .exitStatus = 3,
         .phases = {"connecting", "error"},
         .lastAttempt = 1,
         .lastCode = 200005,
         .files = {"download.lock", "payload.part", "status.txt"},
         .minimumBytesSent = 0,
         .errorLine = "quorvane-fetch: the release host release.quorvane.test: it sent the "
                      "payload with a Content-Encoding other than identity (exit 3, code "
                      "200005)\n"},
        {.name = "identity, then gzip, segmented",
         .build = big,
         .script = kIdentityThenGzip,
         .exitStatus = 3,
         .phases = {"connecting", "error"},
         .lastAttempt = 1,
         .lastCode = 200005,
         .files = {"download.lock", "status.txt"},
         .minimumBytesSent = 0,
         .errorLine = "quorvane-fetch: the release host release.quorvane.test: it sent the "
                      "payload with a Content-Encoding other than identity (exit 3, code "
                      "200005)\n"},
        {.name = "a head past 64 KiB",
         .build = small,
         .script = floodedHead(),
         .exitStatus = 3,
         .phases = {"connecting", "retrying", "connecting", "retrying", "connecting", "error"},
         .lastAttempt = 3,
         .lastCode = 12182,
         .files = {"download.lock", "payload.part", "status.txt"},
         .minimumBytesSent = 0,
         .retries = {{1, 12182}, {2, 12182}},
         .errorLine = "quorvane-fetch: the release host release.quorvane.test: the head of its "
                      "answer is larger than 64 KiB (exit 3, code 12182)\n"},
        {.name = "Content-Length 1, then 9437187, segmented",
         .build = big,
         .script = {.secondContentLength = "9437187"},
         .exitStatus = 3,
         .phases = {"connecting", "error"},
         .lastAttempt = 1,
         .lastCode = 200003,
         .files = {"download.lock", "status.txt"},
         .minimumBytesSent = 0,
         .errorLine = "quorvane-fetch: the release host release.quorvane.test: it sent "
                      "Content-Length lines with different values (exit 3, code 200003)\n"},
        {.name = "Content-Length right, then 9437187, single stream",
         .build = small,
         .script = {.secondContentLength = "9437187"},
         .exitStatus = 3,
         .phases = {"connecting", "error"},
         .lastAttempt = 1,
         .lastCode = 200003,
         .files = {"download.lock", "payload.part", "status.txt"},
         .minimumBytesSent = 0,
         .errorLine = "quorvane-fetch: the release host release.quorvane.test: it sent "
                      "Content-Length lines with different values (exit 3, code 200003)\n"},
        {.name = "Content-Range right, then of another size, segmented",
         .build = big,
         .script = {.secondContentRange = "bytes 0-0/9437187"},
         .exitStatus = 3,
         .phases = {"connecting", "error"},
         .lastAttempt = 1,
         .lastCode = 200001,
         .files = {"download.lock", "status.txt"},
         .minimumBytesSent = 0,
         .errorLine = "quorvane-fetch: the release host release.quorvane.test: it sent "
                      "Content-Range lines with different values (exit 3, code 200001)\n"},
        {.name = "Content-Length and Content-Range twice, equal, segmented",
         .build = big,
         .script = {.repeatLengthAndRange = true},
         .exitStatus = 0,
         .phases = kFresh,
         .lastAttempt = 1,
         .files = kSegmentedDone,
         .minimumBytesSent = big.size},
        {.name = "Content-Length twice, equal, single stream",
         .build = small,
         .script = {.repeatLengthAndRange = true},
         .exitStatus = 0,
         .phases = kFresh,
         .lastAttempt = 1,
         .files = kSingleDone,
         .minimumBytesSent = small.size},
        // The program offers TLS 1.2 alone: no request reaches a host that speaks only 1.3.
        {.name = "TLS 1.3 only, single stream",
         .build = small,
         .script = {.tls13Only = true},
         .exitStatus = 3,
         .phases = kFailedThrice,
         .lastAttempt = 3,
         .lastCode = 12175,
         .files = {"download.lock", "payload.part", "status.txt"},
         .minimumBytesSent = std::nullopt,
         .retries = {{1, 12175}, {2, 12175}},
         .errorLine = kHandshakeFailed},
        {.name = "TLS 1.3 only, segmented",
         .build = big,
         .script = {.tls13Only = true},
         .exitStatus = 3,
         .phases = kFailedThrice,
         .lastAttempt = 3,
         .lastCode = 12175,
         .files = {"download.lock", "status.txt"},
         .minimumBytesSent = std::nullopt,
         .retries = {{1, 12175}, {2, 12175}},
         .errorLine = kHandshakeFailed},
        // Plain HTTP on 443 answers the TLS hello with a 400 of its own: a failed handshake.
        {.name = "plain HTTP on 443",
         .build = small,
         .script = {.plainHttp = true},
         .exitStatus = 3,
         .phases = kFailedThrice,
         .lastAttempt = 3,
         .lastCode = 12175,
         .files = {"download.lock", "payload.part", "status.txt"},
         .minimumBytesSent = std::nullopt,
         .retries = {{1, 12175}, {2, 12175}},
         .errorLine = kHandshakeFailed},
        // The program takes the machine's proxy; a failure to reach it names it, not the host.
        {.name = "a proxy that takes no connection",
         .build = small,
         .exitStatus = 3,
         .phases = kFailedThrice,
         .lastAttempt = 3,
         .lastCode = 12029,
         .files = {"download.lock", "payload.part", "status.txt"},
         .minimumBytesSent = std::nullopt,
         .retries = {{1, 12029}, {2, 12029}},
         .errorLine = "quorvane-fetch: the proxy 127.0.0.1: no connection could be made to it "
                      "(exit 3, code 12029)\n",
         .httpsProxy = "http://127.0.0.1:1"},
        {.name = "other bytes, segmented",
         .build = big,
         .otherBytes = true,
         .exitStatus = 4,
         .phases = kMismatch,
         .lastAttempt = 1,
         .lastCode = 23,
         .files = {"download.lock", "status.txt"},
         .minimumBytesSent = big.size,
         .errorLine = "quorvane-fetch: the downloaded payload: its SHA-256 is "
                      "357974a2795b76163ac56d932d949842ff968cf7bef529a8b83624f7abce8633, not " +
                      big.digest + "; the download was deleted (exit 4, code 23)\n"},
        {.name = "other bytes, single stream",
         .build = small,
         .otherBytes = true,
         .exitStatus = 4,
         .phases = kMismatch,
         .lastAttempt = 1,
         .lastCode = 23,
         .files = {"download.lock", "status.txt"},
         .minimumBytesSent = small.size,
         .errorLine = "quorvane-fetch: the downloaded payload: its SHA-256 is "
                      "ae822e8036e4d22f87c4126b567a2ae715fb918026dde3be1e84f662cf9c1fdf, not " +
                      small.digest + "; the download was deleted (exit 4, code 23)\n"},
    };
}

// Plays one row from start to finish. The order matters: the cache is emptied before it is
// prepared, and both happen before the program starts. The server object lives until the end of
// the function, because its record of requests is read after the run.
void DownloadTest::expectRunEnds(const Case& c) {
    // GoogleTest calls TearDown() by itself only once, after the whole test, but the table runs
    // inside a single test. Without this call a row would find the files of the row before it.
    TearDown();
    c.prepare(c.build);
    // The replacement bytes have the build's size, so only the digest can reveal them. An empty
    // vector means no replacement.
    const auto server = startServer(
        c.build, c.script, c.otherBytes ? garbage(c.build.size) : std::vector<std::byte>{});
    // Called on the spot, so that the proxy settings are in scope while the child runs and leave
    // scope before the checks, and so that `run` can be const.
    const Finished run = [&] {
        const ScopedEnvironment environment(ScopedEnvironment::proxies(c.httpsProxy));
        return runToEnd(fetchCommand(c.build));
    }();

    EXPECT_EQ(run.exitStatus, c.exitStatus);
    EXPECT_EQ(run.errorOutput, c.errorLine);
    const std::vector<StatusRecord> records = parseRecords(run.output);
    // The whole sequence has to match, so an extra retry or a missing "verifying" fails the row.
    EXPECT_EQ(phaseSequence(records), c.phases);
    // back() on an empty vector is undefined, so the function stops here if nothing was printed.
    // An ASSERT only leaves this function; the loop in the test goes on with the next row.
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().attempt, c.lastAttempt);
    EXPECT_EQ(records.back().code, c.lastCode);
    // Holds for failed runs too, even those where no request reached the server: the size is known
    // without an answer.
    EXPECT_EQ(records.back().total, c.build.size);
    // What the program printed last is what the status file holds.
    EXPECT_EQ(readCacheFile(c.build, "status.txt"),
              run.output.substr(run.output.rfind("FAC_PROGRESS")));
    EXPECT_EQ(cacheFiles(c.build), c.files);
    // Gathers the attempt and code of the "retrying" records alone, in the order they were
    // printed. The final failure has an "error" record instead, so three failed attempts give two
    // entries.
    std::vector<std::pair<int, std::uint32_t>> retries;
    for (const StatusRecord& record : records) {
        if (record.phase == "retrying") {
            retries.emplace_back(record.attempt, record.code);
        }
    }
    EXPECT_EQ(retries, c.retries);

    // Taken after the child has ended, so no request of this run can still be added.
    const std::vector<RecordedRequest> requests = server->requests();
    if (c.exitStatus == 0) {
        // Only a success fixes the bytes done; for a failed run they are left unchecked.
        EXPECT_EQ(records.back().done, c.build.size);
    }
    // An absent value and 0 say different things: absent means that no request may have arrived,
    // as with a reused payload or a failed handshake, while 0 allows requests and sets no lower
    // bound on the bytes.
    if (!c.minimumBytesSent) {
        EXPECT_TRUE(requests.empty());
    } else {
        // A lower bound and not an exact count, since a run may ask for more than the payload,
        // such as the segmented engine's probe.
        EXPECT_GE(requestedBytes(requests, c.build.size), *c.minimumBytesSent);
    }
    if (c.exitStatus == 0) {
        // Computed from the published file itself, so the row does not rely on the program's own
        // report of success.
        EXPECT_EQ(sha256OfFile(hostFile(c.build, "payload.7z")), c.build.digest);
    }
}

TEST_F(DownloadTest, RunsToTheExpectedEnd) {
    // The temporary table lives as long as the loop, so `c` stays valid for every row.
    for (const Case& c : downloadCases()) {
        // Puts the row's name into each failure message, since expectRunEnds() is shared by all
        // rows.
        SCOPED_TRACE(c.name);
        expectRunEnds(c);
    }
}

// Four complete segment files of the server's entity, as a run that ended before its merge
// leaves them: the run fetches only the probe's byte, and the digest its merge computes while
// writing payload.part decides alone. One damaged byte ends the run as a wrong payload, with
// every partial file deleted.
TEST_F(DownloadTest, CompleteSegmentsOnDiskArePublishedOnlyWhenTheirJoinIsThePayload) {
    const Build& big = defaultBuild();
    // Both rows start from complete segments and differ in one byte, so everything that differs in
    // the outcome comes from that byte.
    struct SegmentCase {
        const char* name;
        bool damaged;  // one byte of segment-2.part flipped
        int exitStatus;
        std::vector<std::string> phases;
        std::uint32_t lastCode;
        std::vector<std::string> files;
        std::string errorLine;
    };
    // The first digest in the error line belongs to the joined bytes with exactly this byte
    // flipped. Changing the payload, the offset or the mask below changes it.
    const SegmentCase cases[] = {
        {.name = "genuine segments",
         .damaged = false,
         .exitStatus = 0,
         .phases = kFresh,
         .lastCode = 0,
         .files = kSegmentedDone,
         .errorLine = ""},
        {.name = "one damaged byte",
         .damaged = true,
         .exitStatus = 4,
         .phases = kMismatch,
         .lastCode = 23,
         .files = {"download.lock", "status.txt"},
         .errorLine = "quorvane-fetch: the downloaded payload: its SHA-256 is "
                      "b0734b464b5c13ca3a5bfea2bc2c64aa1190f0b606547b2ee0bbdf11a0c15dd9, not "
                      "c427468bb884b7487824d365498d92e4cc8a69a534485d4f1b4a8e31b1e53394; the "
                      "download was deleted (exit 4, code 23)\n"},
    };
    for (const SegmentCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        // Started before the cache is filled, because the state file written next must contain
        // this server's ETag.
        const auto server = startServer(big);
        // One item a line: a format marker, the payload's digest, its size, the number of
        // segments, and the ETag without a line end after it. The 4 has to agree with the number
        // of segment files written below.
        const std::string state = "FAC_SEGMENTS_V1\n" + big.digest + "\n" +
                                  std::to_string(big.size) + "\n4\n" + server->etag();
        writeCacheFile(big, "segments.validator.txt",
                       {reinterpret_cast<const std::byte*>(state.data()),
                        reinterpret_cast<const std::byte*>(state.data()) + state.size()});
        // Each segment a quarter of the payload, rounded up; the last one takes the rest.
        const std::uint64_t quarter = (big.size + 3) / 4;
        // A copy that can be damaged; the build's own payload stays intact for the next row.
        std::vector<std::byte> bytes = big.payload();
        if (c.damaged) {
            // Byte 1000 of segment 2, since segment 2 starts at twice the quarter. The length
            // stays right, so only the digest can tell.
            bytes[2 * quarter + 1000] ^= std::byte{0x01};
        }
        for (std::uint64_t i = 0; i < 4; ++i) {
            const auto first = bytes.begin() + static_cast<long>(i * quarter);
            // Because the quarter is rounded up, the last segment may be shorter: a size of 10
            // would give 3, 3, 3 and 1. Taking a full quarter there would run past the end.
            const auto last = i == 3 ? bytes.end() : first + static_cast<long>(quarter);
            writeCacheFile(big, "segment-" + std::to_string(i) + ".part", {first, last});
        }

        const Finished run = runToEnd(fetchCommand(big));
        EXPECT_EQ(run.exitStatus, c.exitStatus);
        EXPECT_EQ(run.errorOutput, c.errorLine);
        const std::vector<StatusRecord> records = parseRecords(run.output);
        // Both rows pass through "connecting" and "downloading" although the segments are
        // complete, because the probe still goes to the server.
        EXPECT_EQ(phaseSequence(records), c.phases);
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back().code, c.lastCode);
        EXPECT_EQ(cacheFiles(big), c.files);
        // Exactly the probe's byte in both rows. The damaged segment is not fetched again; its
        // fault only shows in the digest of the merge.
        EXPECT_EQ(requestedBytes(server->requests(), big.size), 1u);
        if (c.exitStatus == 0) {
            EXPECT_EQ(sha256OfFile(hostFile(big, "payload.7z")), big.digest);
        }
    }
}

// Bytes a run finds on disk were not transferred by it: while a record's bytes done are still
// those it started with, the record carries no rate.
TEST_F(DownloadTest, BytesFoundOnDiskAreNeverCountedAsTransferred) {
    const Build& big = defaultBuild();
    const Build& small = smallBuild();
    // The first `length` bytes of the build's payload, as an interrupted download would leave
    // them. Nothing checks the length, so it must not exceed the payload's size.
    const auto prefix = [](const Build& b, std::uint64_t length) {
        return std::vector<std::byte>(b.payload().begin(),
                                      b.payload().begin() + static_cast<long>(length));
    };
    // Unlike the table for whole runs, `prepare` also receives the server's ETag, which a resumed
    // download needs on disk.
    struct RateCase {
        const char* name;
        const Build& build;
        std::function<void(const Build&, const std::string& etag)> prepare;
        // The whole size where the file is complete, 1048576 where only the first MiB is there. It
        // has to match what `prepare` writes, or the loop below would pick the wrong records.
        std::uint64_t present;  // the bytes done the run starts with
    };
    // The lambdas that capture by reference use `prefix`, so the table must not outlive this
    // function.
    const std::vector<RateCase> cases{
        {"payload.7z reused", big,
         [](const Build& b, const std::string&) { writeCacheFile(b, "payload.7z", b.payload()); },
         big.size},
        {"payload.bin published", big,
         [](const Build& b, const std::string&) { writeCacheFile(b, "payload.bin", b.payload()); },
         big.size},
        {"complete payload.part published", small,
         [](const Build& b, const std::string&) { writeCacheFile(b, "payload.part", b.payload()); },
         small.size},
        {"single stream resumed", small,
         [&](const Build& b, const std::string& etag) {
             writeCacheFile(b, "payload.part", prefix(b, 1048576));
             // The server's current ETag beside the partial file ties those bytes to the entity it
             // serves now, which lets the run continue after them.
             writeCacheFile(b, "validator.txt",
                            std::vector<std::byte>(
                                reinterpret_cast<const std::byte*>(etag.data()),
                                reinterpret_cast<const std::byte*>(etag.data()) + etag.size()));
         },
         1048576},
        {"partial file without a validator, segmented build", big,
         [&](const Build& b, const std::string&) {
             // Without a validator.txt nothing on disk says which entity these bytes came from.
             writeCacheFile(b, "payload.part", prefix(b, 1048576));
         },
         1048576},
    };
    for (const RateCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        const auto server = startServer(c.build);
        // Has to follow startServer(), which supplies the ETag, and TearDown(), which would delete
        // the prepared files.
        c.prepare(c.build, server->etag());
        const Finished run = runToEnd(fetchCommand(c.build));
        // Every row must end well, so the rate check below is made on a complete run and not on
        // one that stopped early.
        EXPECT_EQ(run.exitStatus, 0);
        for (const StatusRecord& record : parseRecords(run.output)) {
            // Records that have moved past the starting count may carry a rate and are skipped.
            // For the resumed stream, a record at 1048576 must show 0, while one at 2097152 is
            // free. Where the payload was already complete, the final record is checked as well.
            if (record.done == c.present) {
                EXPECT_EQ(record.rate, 0u) << record.phase << " with " << record.done << " done";
            }
        }
    }
}

}  // namespace
}  // namespace quorvane::test

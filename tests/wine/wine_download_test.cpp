// quorvane-fetch.exe under Wine, started by the Win32 launcher, against the release server: the
// real WinHTTP, CNG, file and security calls of a Windows system we did not write.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "payload/payload_generator.h"
#include "wine/wine_machine.h"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;

// ERROR_WINHTTP_SECURE_FAILURE, which Windows documents for a certificate it does not accept,
// and ERROR_WINHTTP_SECURE_CHANNEL_ERROR, which Wine reports instead.
constexpr std::uint32_t kSecureFailure = 12175;
constexpr std::uint32_t kWineSecureChannelError = 12157;

// A failed handshake, whatever its cause: Wine's WinHTTP sends no secure-failure notification
// that would tell the certificate's fault from the handshake's, so the line names no cause.
const std::string kHandshakeFailed =
    "quorvane-fetch: the release host release.quorvane.test: the secure connection to it could "
    "not be set up: the TLS handshake failed (it may not speak TLS 1.2, or this machine may not "
    "trust its certificate for its name) (exit 3, code ";

const std::vector<std::string> kSingleDone{"download.lock", "payload.7z", "status.txt",
                                           "validator.txt"};
const std::vector<std::string> kReused{"download.lock", "payload.7z", "status.txt"};
const std::vector<std::string> kFailedBeforeBody{"download.lock", "payload.part", "status.txt"};

std::vector<std::byte> damaged(std::vector<std::byte> bytes) {
    bytes[bytes.size() / 2] ^= std::byte{0x5a};
    return bytes;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Two Content-Encoding lines, the coding in the second: the program reads every occurrence
// through Wine's header index.
const Script kIdentityThenGzip{
    .extraHeaders = {"Content-Encoding: identity", "Content-Encoding: gzip"}};
// One request for the whole payload: no Range header.
const std::vector<std::string> kOneFullRequest{""};

// To a file beside the release's, on the same host.
Script redirectTo(unsigned status) {
    const std::string& url = windowsBuild().releaseUrl;
    return {.redirectTo = url.substr(0, url.rfind('/') + 1) + "moved.7z", .redirectStatus = status};
}

class WineDownloadTest : public WineTest {
  protected:
    enum class Server { Genuine, OtherBytes, UntrustedCa, WrongName };
    struct Case {
        const char* name;
        std::function<void()> prepare = [] {};
        Script script = {};
        Server server = Server::Genuine;
        // The launcher on the variant that trusts Wine's user, unless a command of its own.
        std::function<std::vector<std::string>()> command = [] {
            return launchCommand(build().exe);
        };
        int exitStatus;
        std::optional<std::string> lastPhase;  // of status.txt's last record; none: no status.txt
        int lastAttempt = 0;
        std::vector<std::uint32_t> lastCodes = {0};  // any of them
        std::vector<std::string> files;
        std::vector<std::string> ranges;       // the Range header of each request, in order
        std::vector<std::string> output = {};  // lines the launcher printed, in order
        std::string notShown = {};             // what the launcher must not print
        std::string wineLog = {};              // what Wine's debug channels show
        // The least time between one request and the next: the waits before each new attempt.
        std::vector<std::chrono::milliseconds> waits = {};
    };

    // The cases of a whole run under Wine; the builds are found at run time, so the table is
    // made when it is asked for.
    static std::vector<Case> downloadCases();
    // Runs one case from an empty cache and checks how it ended.
    void expectRunEnds(const Case& c);
};

std::vector<WineDownloadTest::Case> WineDownloadTest::downloadCases() {
    return {
        {.name = "fresh: the parallel probe meets 12009, the single stream takes over",
         .exitStatus = 0,
         .lastPhase = "complete",
         .lastAttempt = 1,
         .files = kSingleDone,
         .ranges = kOneFullRequest,
         .output = {"connecting, attempt 1", "complete, attempt 1", "exit status 0 (success)",
                    "sha256: " + windowsBuild().digest},
         .wineLog = "unimplemented option 195"},
        {.name = "shipped build refuses the directory Wine gives it",
         .command = [] { return launchCommand(windowsBuild().shippedFetch); },
         .exitStatus = 5,
         .lastPhase = std::nullopt,
         .files = {},
         .ranges = {},
         .output = {"exit status 5 (local failure)", "the run ended before its first record"}},
        // What status.txt said before the run is not this run's: the launcher takes the records
        // from the program's standard output alone.
        {.name = "an earlier status.txt that says complete is not shown for a refused run",
         .prepare =
             [] {
                 const std::string record = "FAC_PROGRESS|complete|" +
                                            std::to_string(build().size) + "|" +
                                            std::to_string(build().size) + "|0|1|0\n";
                 std::vector<std::byte> bytes(record.size());
                 std::memcpy(bytes.data(), record.data(), record.size());
                 writeCacheFile("status.txt", bytes);
             },
         .command = [] { return launchCommand(windowsBuild().shippedFetch); },
         .exitStatus = 5,
         .lastPhase = "complete",
         .lastAttempt = 1,
         .files = {"status.txt"},
         .ranges = {},
         .output = {"exit status 5 (local failure)", "the run ended before its first record"},
         .notShown = "100%"},
        {.name = "valid payload.7z is reused without a request",
         .prepare = [] { writeCacheFile("payload.7z", build().payload()); },
         .exitStatus = 0,
         .lastPhase = "complete",
         .lastAttempt = 0,
         .files = kReused,
         .ranges = {}},
        {.name = "valid payload.bin is published",
         .prepare = [] { writeCacheFile("payload.bin", build().payload()); },
         .exitStatus = 0,
         .lastPhase = "complete",
         .lastAttempt = 0,
         .files = kReused,
         .ranges = {}},
        {.name = "damaged payload.7z is replaced",
         .prepare = [] { writeCacheFile("payload.7z", damaged(build().payload())); },
         .exitStatus = 0,
         .lastPhase = "complete",
         .lastAttempt = 1,
         .files = kSingleDone,
         .ranges = kOneFullRequest},
        {.name = "503 twice, then success",
         .script = {.failFirst = 2},
         .exitStatus = 0,
         .lastPhase = "complete",
         .lastAttempt = 3,
         .files = kSingleDone,
         .ranges = {"", "", ""},
         .output = {"retrying, attempt 1, code 100503", "retrying, attempt 2, code 100503",
                    "complete, attempt 3"},
         .waits = {1s, 2s}},
        {.name = "404",
         .script = {.failFirst = 1000, .failStatus = 404},
         .exitStatus = 3,
         .lastPhase = "error",
         .lastAttempt = 1,
         .lastCodes = {100404},
         .files = kFailedBeforeBody,
         .ranges = kOneFullRequest,
         .output = {"exit status 3 (network failure)", "last record: error, code 100404"}},
        {.name = "identity, then gzip: refused before the body",
         .script = kIdentityThenGzip,
         .exitStatus = 3,
         .lastPhase = "error",
         .lastAttempt = 1,
         .lastCodes = {200005},
         .files = kFailedBeforeBody,
         .ranges = kOneFullRequest,
         .output = {"exit status 3 (network failure)", "last record: error, code 200005"}},
        {.name = "other bytes: the digest does not match",
         .server = Server::OtherBytes,
         .exitStatus = 4,
         .lastPhase = "error",
         .lastAttempt = 1,
         .lastCodes = {23},
         .files = {"download.lock", "status.txt"},
         .ranges = kOneFullRequest},
        // A failed send is retried, whatever its code: three attempts, no request ever complete.
        {.name = "untrusted CA",
         .server = Server::UntrustedCa,
         .exitStatus = 3,
         .lastPhase = "error",
         .lastAttempt = 3,
         .lastCodes = {kSecureFailure, kWineSecureChannelError},
         .files = kFailedBeforeBody,
         .ranges = {},
         .output = {kHandshakeFailed}},
        {.name = "certificate for another name",
         .server = Server::WrongName,
         .exitStatus = 3,
         .lastPhase = "error",
         .lastAttempt = 3,
         .lastCodes = {kSecureFailure, kWineSecureChannelError},
         .files = kFailedBeforeBody,
         .ranges = {},
         .output = {kHandshakeFailed}},
        // Two lengths for one body: refused at once, before a byte is read, whichever line
        // Wine's WinHTTP would frame the body by.
        {.name = "Content-Length right, then 9437187: refused before the body",
         .script = {.secondContentLength = "9437187"},
         .exitStatus = 3,
         .lastPhase = "error",
         .lastAttempt = 1,
         .lastCodes = {200003},
         .files = kFailedBeforeBody,
         .ranges = kOneFullRequest,
         .output = {"exit status 3 (network failure)", "last record: error, code 200003",
                    "it sent Content-Length lines with different values (exit 3, code 200003)"}},
        {.name = "Content-Length twice, equal",
         .script = {.repeatLengthAndRange = true},
         .exitStatus = 0,
         .lastPhase = "complete",
         .lastAttempt = 1,
         .files = kSingleDone,
         .ranges = kOneFullRequest},
        // The program offers TLS 1.2 alone: a host that speaks only 1.3 never gets a request.
        {.name = "TLS 1.3 only",
         .script = {.tls13Only = true},
         .exitStatus = 3,
         .lastPhase = "error",
         .lastAttempt = 3,
         .lastCodes = {kSecureFailure, kWineSecureChannelError},
         .files = kFailedBeforeBody,
         .ranges = {},
         .output = {kHandshakeFailed}},
        {.name = "plain HTTP on 443",
         .script = {.plainHttp = true},
         .exitStatus = 3,
         .lastPhase = "error",
         .lastAttempt = 3,
         .lastCodes = {kSecureFailure, kWineSecureChannelError},
         .files = kFailedBeforeBody,
         .ranges = {},
         .output = {kHandshakeFailed}},
        // Wine's WinHTTP follows redirects unless told not to: these prove the program tells it.
        {.name = "301 to another path on the same host is not followed",
         .script = redirectTo(301),
         .exitStatus = 3,
         .lastPhase = "error",
         .lastAttempt = 1,
         .lastCodes = {100301},
         .files = kFailedBeforeBody,
         .ranges = kOneFullRequest},
        {.name = "302 to another path on the same host is not followed",
         .script = redirectTo(302),
         .exitStatus = 3,
         .lastPhase = "error",
         .lastAttempt = 1,
         .lastCodes = {100302},
         .files = kFailedBeforeBody,
         .ranges = kOneFullRequest},
        // Wine shows a link as a reparse point by its name only, not through the handle the
        // check holds (probe: FilesTest.ADirectoryLinkIsAReparsePointByNameAndThroughItsOwnHandle).
        // Nothing may be written behind the link.
        {.name = "a link in place of the cache directory is refused",
         .prepare =
             [] {
                 const std::string behind =
                     windowsBuild().prefix + "/drive_c/ProgramData/Quorvane/behind";
                 std::filesystem::create_directories(behind);
                 std::filesystem::create_directories(
                     std::filesystem::path(cacheDirHost()).parent_path());
                 std::filesystem::create_directory_symlink(behind, cacheDirHost());
             },
         .exitStatus = 5,
         .lastPhase = std::nullopt,
         .files = {},
         .ranges = {}},
        {.name = "a cancel event that does not exist",
         .command =
             [] {
                 return std::vector<std::string>{build().exe,
                                                 "--cache-dir",
                                                 cacheDirWindows(),
                                                 "--status",
                                                 cacheDirWindows() + "\\status.txt",
                                                 "--cancel-event",
                                                 "Local\\QuorvaneDownloadCancel-0badc0de"};
             },
         .exitStatus = 5,
         .lastPhase = std::nullopt,
         .files = {},
         .ranges = {}},
    };
}

void WineDownloadTest::expectRunEnds(const Case& c) {
    TearDown();
    c.prepare();
    ReleaseServer::Options options;
    options.path = build().path;
    options.payload = c.server == Server::OtherBytes ? makePayload(build().size, kDemoSeed + 1)
                                                     : build().payload();
    options.port = 443;
    options.untrustedCertificate = c.server == Server::UntrustedCa;
    if (c.server == Server::WrongName) {
        options.certificateHostName = "other.quorvane.test";
    }
    ReleaseServer server(std::move(options));
    server.setScript(c.script);

    const WineRun run = runUnderWine(c.command());

    EXPECT_EQ(run.exitStatus, c.exitStatus) << run.output;
    if (!c.lastPhase) {
        EXPECT_FALSE(std::filesystem::exists(hostFile("status.txt")));
    } else {
        const StatusRecord last = lastRecord();
        EXPECT_EQ(last.phase, *c.lastPhase);
        EXPECT_EQ(last.attempt, c.lastAttempt);
        EXPECT_NE(std::find(c.lastCodes.begin(), c.lastCodes.end(), last.code), c.lastCodes.end())
            << "code " << last.code;
        EXPECT_EQ(last.total, build().size);
    }
    EXPECT_EQ(cacheFiles(), c.files);
    const std::vector<RecordedRequest> requests = server.requests();
    std::vector<std::string> ranges;
    for (const RecordedRequest& request : requests) {
        EXPECT_EQ(request.target, build().path);
        ranges.push_back(request.header("Range"));
    }
    EXPECT_EQ(ranges, c.ranges);
    std::size_t at = 0;
    for (const std::string& line : c.output) {
        at = run.output.find(line, at);
        EXPECT_NE(at, std::string::npos) << "missing, in order: " << line << "\n" << run.output;
    }
    if (!c.notShown.empty()) {
        EXPECT_FALSE(contains(run.output, c.notShown)) << run.output;
    }
    EXPECT_TRUE(contains(run.wineLog, c.wineLog)) << run.wineLog;
    if (c.exitStatus == 0) {
        EXPECT_EQ(sha256OfFile(hostFile("payload.7z")), build().digest);
    }
    for (std::size_t i = 0; i < c.waits.size() && i + 1 < requests.size(); ++i) {
        EXPECT_GE(requests[i + 1].receivedAt - requests[i].receivedAt, c.waits[i]);
    }
}

TEST_F(WineDownloadTest, RunsToTheExpectedEnd) {
    for (const Case& c : downloadCases()) {
        SCOPED_TRACE(c.name);
        expectRunEnds(c);
    }
}

TEST_F(WineDownloadTest, CleanupRemovesTheCacheDirectory) {
    writeCacheFile("payload.7z", build().payload());
    writeCacheFile("payload.part", damaged(build().payload()));
    writeCacheFile("validator.txt", {std::byte{'"'}, std::byte{'x'}, std::byte{'"'}});
    const WineRun run = runUnderWine({build().exe, "--cleanup", cacheDirWindows()});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.output, "");
    EXPECT_FALSE(std::filesystem::exists(cacheDirHost()));
    EXPECT_TRUE(std::filesystem::exists(windowsBuild().prefix +
                                        "/drive_c/ProgramData/Quorvane/InstallerCache"));
}

// Wine reports a certificate it does not accept as 12157 where Windows documents 12175. The
// table accepts both; this pins which one Wine gives, so that the day it gives 12175 is seen.
TEST_F(WineDownloadTest, WineStillReportsCertificateFailuresAs12157) {
    ReleaseServer::Options options;
    options.path = build().path;
    options.payload = build().payload();
    options.port = 443;
    options.untrustedCertificate = true;
    ReleaseServer server(std::move(options));
    const WineRun run = launch(build().exe);
    EXPECT_EQ(run.exitStatus, 3);
    const std::uint32_t code = lastRecord().code;
    if (code == kSecureFailure) {
        ADD_FAILURE() << "Wine now reports 12175 (ERROR_WINHTTP_SECURE_FAILURE) for an untrusted "
                         "certificate, as Windows documents: the gap is closed; drop 12157 from "
                         "the table and this probe";
    } else {
        EXPECT_EQ(code, kWineSecureChannelError);
    }
}

// Wine's WinHTTP sends the program no WINHTTP_CALLBACK_STATUS_SECURE_FAILURE, so its line for an
// untrusted certificate cannot name the certificate as the cause; the layer and Windows can. This
// pins the gap, so that the day Wine sends it is seen.
TEST_F(WineDownloadTest, WineStillSendsNoSecureFailureNotification) {
    ReleaseServer::Options options;
    options.path = build().path;
    options.payload = build().payload();
    options.port = 443;
    options.untrustedCertificate = true;
    ReleaseServer server(std::move(options));
    const WineRun run = launch(build().exe);
    EXPECT_EQ(run.exitStatus, 3);
    if (contains(run.output, "its certificate is not from an authority this machine trusts")) {
        ADD_FAILURE() << "Wine now tells the program why the secure connection failed, as "
                         "Windows does: the gap is closed; the Wine rows of failed handshakes "
                         "then expect the cause, and this probe can go";
    } else {
        EXPECT_TRUE(contains(run.output, kHandshakeFailed)) << run.output;
    }
}

}  // namespace
}  // namespace quorvane::test

// The NSIS setup example (examples/nsis) under Wine, run silently as a deployment tool runs it:
// the installer creates the cancel event, starts quorvane-fetch.exe hidden, follows status.txt,
// acts on the exit status and runs --cleanup. Its test-only options cancel part-way and write the
// outcome to a file that these rows read.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "payload/payload_generator.h"
#include "wine/wine_machine.h"

namespace quorvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The installer's exit statuses: NSIS ends a run whose section aborted with 2.
constexpr int kInstalled = 0;
constexpr int kAborted = 2;

const std::string kInstallDirWindows = "C:\\QuorvaneSetupTest";
const std::string kResultHost = "/run/quorvane-setup-result.txt";

std::string setupExe(const char* variable) {
    return fromEnvironment(variable, "the Windows build found no makensis (install nsis)");
}

// What the installer wrote through /TEST-RESULT=: the program's exit status, the last record of
// this run, the message it showed.
struct SetupResult {
    int installerStatus = -1;
    std::string exitStatus;
    std::string record;
    std::string message;
    std::string output;
};

class WineSetupTest : public WineTest {
  protected:
    void TearDown() override {
        fs::remove_all(installDirHost());
        fs::remove(kResultHost);
        WineTest::TearDown();
    }

    static std::string installDirHost() {
        return windowsBuild().prefix + "/drive_c/QuorvaneSetupTest";
    }

    static std::vector<std::string> installCommand(const std::string& setup,
                                                   const std::vector<std::string>& extra = {}) {
        std::vector<std::string> command{setup, "/S", "/TEST-RESULT=" + windowsPathOf(kResultHost)};
        command.insert(command.end(), extra.begin(), extra.end());
        command.push_back("/D=" + kInstallDirWindows);  // NSIS takes it only as the last option
        return command;
    }

    static SetupResult install(const std::string& setup,
                               const std::vector<std::string>& extra = {}) {
        fs::remove(kResultHost);
        const WineRun run = runUnderWine(installCommand(setup, extra));
        SetupResult result;
        result.installerStatus = run.exitStatus;
        result.output = run.output + run.wineLog;
        std::ifstream in(kResultHost);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            const std::size_t equals = line.find('=');
            const std::string key = line.substr(0, equals);
            const std::string value = equals == std::string::npos ? "" : line.substr(equals + 1);
            if (key == "exit") {
                result.exitStatus = value;
            } else if (key == "record") {
                result.record = value;
            } else if (key == "message") {
                result.message = value;
            }
        }
        return result;
    }

    // The record with its rate (bytes per second, which varies from run to run) as 0.
    static std::string withoutRate(const std::string& line) {
        const std::optional<StatusRecord> r = parseStatusRecord(line);
        return r ? record(r->phase, r->done, r->attempt, r->code) : line;
    }

    static std::string record(const std::string& phase, std::uint64_t done, int attempt,
                              std::uint32_t code) {
        return "FAC_PROGRESS|" + phase + "|" + std::to_string(done) + "|" +
               std::to_string(build().size) + "|0|" + std::to_string(attempt) + "|" +
               std::to_string(code);
    }
};

const std::string kInstalledMessage =
    "The payload is downloaded and verified: C:\\QuorvaneSetupTest\\payload.7z.";

TEST_F(WineSetupTest, ActsOnEachOutcome) {
    enum class Server { Genuine, OtherBytes };
    struct Case {
        const char* name;
        const char* setup = "QUORVANE_WINDOWS_TEST_ONLY_SETUP_EXE";
        Script script = {};
        Server server = Server::Genuine;
        std::vector<std::string> options = {};  // further installer options
        int installerStatus;
        std::string exitStatus;
        std::string record;  // empty: this run wrote none; its rate is not compared
        // The message, or for a local failure its start: the program's own reason follows.
        std::string message;
        bool messageIsPrefix = false;
        bool staleStatus = false;  // status.txt of an earlier run is in the cache before the start
        bool installed;            // payload.7z in the install folder, verified
        std::vector<std::string> cacheLeft;  // empty: --cleanup removed the cache directory
        std::vector<std::string> ranges;
    };
    Script fail503ThreeTimes;
    fail503ThreeTimes.failFirst = 3;
    Script fail404;
    fail404.failFirst = 1000;
    fail404.failStatus = 404;
    const std::vector<Case> cases{
        {.name = "fresh install ends with the verified payload and a clean cache",
         .installerStatus = kInstalled,
         .exitStatus = "0",
         .record = record("complete", build().size, 1, 0),
         .message = kInstalledMessage,
         .installed = true,
         .cacheLeft = {},
         .ranges = {""}},
        // Three attempts of the program meet 503; the user's Retry starts it again, and the fourth
        // request is answered.
        {.name = "network failure, tried again at once: installed",
         .script = fail503ThreeTimes,
         .options = {"/TEST-RETRIES=1"},
         .installerStatus = kInstalled,
         .exitStatus = "0",
         .record = record("complete", build().size, 1, 0),
         .message = kInstalledMessage,
         .installed = true,
         .cacheLeft = {},
         .ranges = {"", "", "", ""}},
        {.name = "404: reported with its code, the partial file kept",
         .script = fail404,
         .installerStatus = kAborted,
         .exitStatus = "3",
         .record = record("error", 0, 1, 100404),
         .message = "The download failed: the network or the release host (code 100404). What "
                    "has been downloaded is kept: the next start goes on from there.",
         .installed = false,
         .cacheLeft = {"download.lock", "payload.part", "status.txt"},
         .ranges = {""}},
        {.name = "other bytes: reported, and --cleanup removes them",
         .server = Server::OtherBytes,
         .installerStatus = kAborted,
         .exitStatus = "4",
         .record = record("error", build().size, 1, 23),
         .message = "The downloaded payload does not verify (code 23) and has been removed. "
                    "Please start the setup program again.",
         .installed = false,
         .cacheLeft = {},
         .ranges = {""}},
        // The shipped program rightly refuses the directory that Wine gives it, before its first
        // record: the installer shows the program's reason, never the earlier run's record.
        {.name = "shipped program: a local failure, with the program's reason",
         .setup = "QUORVANE_WINDOWS_SETUP_EXE",
         .installerStatus = kAborted,
         .exitStatus = "5",
         .record = "",
         .message = "The download cannot run on this computer: ",
         .messageIsPrefix = true,
         .staleStatus = true,
         .installed = false,
         .cacheLeft = {"status.txt"},
         .ranges = {}},
        // Asked first with --validate-url-only, the program says it downloads another payload:
        // the installer reports the wrong build instead of the cache directory's refusal.
        {.name = "program built for another release: reported as such, nothing fetched",
         .setup = "QUORVANE_WINDOWS_OTHER_RELEASE_SETUP_EXE",
         .installerStatus = kAborted,
         .exitStatus = "6",
         .record = "",
         .message = "This setup program carries a download program built for another release: it "
                    "does not download https://release.quorvane.test/releases/Quorvane/8.1.0/"
                    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef.7z (exit "
                    "status 6).",
         .installed = false,
         .cacheLeft = {},
         .ranges = {}},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        if (c.staleStatus) {
            const std::string earlier = record("error", 0, 3, 12029) + "\n";
            std::vector<std::byte> bytes(earlier.size());
            std::memcpy(bytes.data(), earlier.data(), earlier.size());
            writeCacheFile("status.txt", bytes);
        }
        const auto server = SandboxTest::startServer(build(), c.script,
                                                     c.server == Server::OtherBytes
                                                         ? makePayload(build().size, kDemoSeed + 1)
                                                         : std::vector<std::byte>{});

        const SetupResult result = install(setupExe(c.setup), c.options);

        EXPECT_EQ(result.installerStatus, c.installerStatus) << result.output;
        EXPECT_EQ(result.exitStatus, c.exitStatus);
        EXPECT_EQ(withoutRate(result.record), c.record);
        if (c.messageIsPrefix) {
            EXPECT_EQ(result.message.rfind(c.message, 0), 0u) << result.message;
            // The program's stderr line where it writes one, else its exit status.
            const std::string reason = result.message.substr(c.message.size());
            EXPECT_TRUE(reason == "exit status 5" ||
                        (reason.rfind("quorvane-fetch: ", 0) == 0 &&
                         reason.find("(exit 5, code ") != std::string::npos))
                << reason;
        } else {
            EXPECT_EQ(result.message, c.message);
        }
        const std::string installedPayload = installDirHost() + "/payload.7z";
        EXPECT_EQ(fs::exists(installedPayload), c.installed);
        if (c.installed) {
            EXPECT_EQ(sha256OfFile(installedPayload), build().digest);
        }
        if (c.cacheLeft.empty()) {
            EXPECT_EQ(cacheFiles(), std::vector<std::string>{});
        } else {
            EXPECT_EQ(cacheFiles(), c.cacheLeft);
        }
        EXPECT_EQ(rangesAsked(*server), c.ranges);
    }
}

// A setup program that is torn down mid-download takes the program with it: the next install
// finds the cache free and resumes, where an orphan would still hold it (exit status 5).
TEST_F(WineSetupTest, TornDownInstallerTakesTheDownloadWithIt) {
    const auto server = SandboxTest::startServer(build(), slow(2 << 20));
    const std::string setup = setupExe("QUORVANE_WINDOWS_TEST_ONLY_SETUP_EXE");

    WineProcess installer(installCommand(setup));
    ASSERT_TRUE(downloading(installer.process(), 1 << 20));
    ASSERT_TRUE(runsInThePrefix("quorvane-fetch.exe"));
    installer.process().signal(SIGKILL);
    installer.wait();
    // Within a few seconds, not after the rest of a 16-second transfer.
    EXPECT_TRUE(goneWithin("quorvane-fetch.exe", 8s));
    EXPECT_EQ(cacheFiles(), (std::vector<std::string>{"download.lock", "payload.part", "status.txt",
                                                      "validator.txt"}));
    std::error_code error;
    const std::uintmax_t kept = fs::file_size(hostFile("payload.part"), error);
    EXPECT_LT(kept, build().size);

    server->setScript({});
    server->clearRequests();
    const SetupResult resumed = install(setup);
    EXPECT_EQ(resumed.installerStatus, kInstalled) << resumed.output;
    EXPECT_EQ(resumed.exitStatus, "0") << resumed.message;
    EXPECT_EQ(sha256OfFile(installDirHost() + "/payload.7z"), build().digest);
    const std::vector<RecordedRequest> requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Range"), "bytes=" + std::to_string(kept) + "-");
}

// An event of the cancel event's name that someone else created first, and signalled, is never
// joined: the installer takes a fresh name, and the download runs to its end.
TEST_F(WineSetupTest, NeverJoinsACancelEventThatAlreadyExists) {
    const auto server = SandboxTest::startServer(build());
    const std::string name = "Local\\QuorvaneDownloadCancel-5e1f";
    SetupResult result;
    {
        EventSquatter squatter(name);
        ASSERT_TRUE(squatter.signalled()) << squatter.output();
        result = install(setupExe("QUORVANE_WINDOWS_TEST_ONLY_SETUP_EXE"),
                         {"/TEST-FIRST-EVENT-NAME=" + name});
    }
    EXPECT_EQ(result.installerStatus, kInstalled) << result.output;
    EXPECT_EQ(result.exitStatus, "0") << result.message;
    EXPECT_EQ(sha256OfFile(installDirHost() + "/payload.7z"), build().digest);
}

// Cancel part-way, as a user pressing Cancel on the download page: the event stops the program,
// the installer reports it and keeps the partial download; the next install asks for the rest.
TEST_F(WineSetupTest, CancelledPartWayThenResumed) {
    const auto server = SandboxTest::startServer(build(), slow(2 << 20));
    const std::string setup = setupExe("QUORVANE_WINDOWS_TEST_ONLY_SETUP_EXE");

    const SetupResult cancelled = install(setup, {"/TEST-CANCEL-AT=1048576"});
    EXPECT_EQ(cancelled.installerStatus, kAborted) << cancelled.output;
    EXPECT_EQ(cancelled.exitStatus, "2");
    const std::optional<StatusRecord> last = parseStatusRecord(cancelled.record);
    ASSERT_TRUE(last) << cancelled.record;
    EXPECT_EQ(last->phase, "cancelled");
    EXPECT_EQ(last->code, 1223u);
    EXPECT_GE(last->done, 1048576u);
    EXPECT_LT(last->done, build().size);
    EXPECT_EQ(cancelled.message,
              "The download was cancelled. What has been downloaded is kept: the next start of "
              "this setup program goes on from there.");
    EXPECT_EQ(cacheFiles(), (std::vector<std::string>{"download.lock", "payload.part", "status.txt",
                                                      "validator.txt"}));
    EXPECT_FALSE(fs::exists(installDirHost() + "/payload.7z"));
    std::error_code error;
    const std::uintmax_t kept = fs::file_size(hostFile("payload.part"), error);

    server->setScript({});
    server->clearRequests();
    const SetupResult resumed = install(setup);
    EXPECT_EQ(resumed.installerStatus, kInstalled) << resumed.output;
    EXPECT_EQ(resumed.exitStatus, "0");
    EXPECT_EQ(resumed.message, kInstalledMessage);
    EXPECT_EQ(sha256OfFile(installDirHost() + "/payload.7z"), build().digest);
    EXPECT_EQ(cacheFiles(), std::vector<std::string>{});
    const std::vector<RecordedRequest> requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Range"), "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(requests[0].header("If-Range"), server->etag());
}

}  // namespace
}  // namespace quorvane::test

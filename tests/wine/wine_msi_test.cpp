// The MSI sample (examples/msi) under Wine's msiexec, installed silently with a verbose log as a
// deployment tool installs it: its deferred custom action runs quorvane-fetch.exe as the
// launcher does, and these rows read what it left in the MSI log, msiexec's exit code, the cache
// and the release server's log.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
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

// msiexec's answers: installed, cancelled by the user, failed (rolled back).
constexpr int kSuccess = 0;
constexpr int kUserExit = 1602;
constexpr int kInstallFailure = 1603;

// The first event name that the test-only action tries (tests/wine/CMakeLists.txt).
const std::string kFirstEventName = "Local\\QuorvaneDownloadCancel-5e1f";
const std::string kLogHost = "/run/quorvane-msi.log";
const std::string kAction = "quorvane-fetch action: ";

// The build's MSI files, which it makes only where it finds wixl.
std::string msiFile(const char* variable) {
    return fromEnvironment(variable, "the Windows build found no wixl (install wixl)");
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// One msiexec run: its exit code as Windows gives it, and the MSI log.
struct MsiRun {
    int exitCode = -1;
    std::string log;
    std::string output;
};

class WineMsiTest : public WineTest {
  protected:
    void TearDown() override {
        if (installed_) {
            remove(installedMsi_);
        }
        fs::remove(kLogHost);
        // What an install that Wine did not roll back left (see the cancel row).
        fs::remove_all(windowsBuild().prefix + "/drive_c/Program Files/Quorvane");
        WineTest::TearDown();
    }

    // msiexec /i or /x on `msi`, silent, with a verbose log. A Unix parent sees only the low
    // eight bits of a Windows exit code (1603 arrives as 67): cmd waits for msiexec and prints
    // the whole of it.
    static std::vector<std::string> msiexecCommand(const std::string& verb,
                                                   const std::string& msi) {
        return {"cmd", "/c",
                "start /wait msiexec " + verb + " " + windowsPathOf(msi) + " /qn /l*v " +
                    windowsPathOf(kLogHost) + " & call echo msiexec-exit=%ERRORLEVEL%"};
    }

    static MsiRun finished(const WineRun& run) {
        MsiRun result;
        result.output = run.output + run.wineLog;
        const std::size_t at = run.output.find("msiexec-exit=");
        if (at != std::string::npos) {
            result.exitCode = std::atoi(run.output.c_str() + at + 13);
        }
        result.log = readWholeFile(kLogHost);
        return result;
    }

    static MsiRun runMsiexec(const std::string& verb, const std::string& msi) {
        fs::remove(kLogHost);
        return finished(runUnderWine(msiexecCommand(verb, msi)));
    }

    MsiRun remove(const std::string& msi) {
        MsiRun run = runMsiexec("/x", msi);
        installed_ = installed_ && run.exitCode != kSuccess;
        return run;
    }

    MsiRun install(const std::string& msi) { return noteInstall(runMsiexec("/i", msi), msi); }

    // Remembers a successful install of `msi`, which TearDown removes.
    MsiRun noteInstall(MsiRun run, const std::string& msi) {
        if (run.exitCode == kSuccess) {
            installed_ = true;
            installedMsi_ = msi;
        }
        return run;
    }

    static std::string installedExeHost() {
        return windowsBuild().prefix + "/drive_c/Program Files/Quorvane/quorvane-fetch.exe";
    }

    // The first of `lines` that starts with `start`; empty when none does.
    static std::string actionLine(const std::vector<std::string>& lines, const std::string& start) {
        for (const std::string& line : lines) {
            if (line.rfind(start, 0) == 0) {
                return line;
            }
        }
        return {};
    }

    // The action's lines in the log, in order, each record in them with its rate (bytes per
    // second, which varies from run to run) as 0.
    static std::vector<std::string> actionLines(const std::string& log) {
        std::vector<std::string> lines;
        for (std::size_t at = 0; (at = log.find(kAction, at)) != std::string::npos;) {
            const std::size_t end = log.find_first_of("\r\n", at);
            std::string line = log.substr(at + kAction.size(), end - at - kAction.size());
            const std::size_t recordAt = line.find("FAC_PROGRESS|");
            if (const std::optional<StatusRecord> r =
                    recordAt == std::string::npos ? std::nullopt
                                                  : parseStatusRecord(line.substr(recordAt))) {
                line = line.substr(0, recordAt) + record(r->phase, r->done, r->attempt, r->code);
            }
            lines.push_back(line);
            at = end;
        }
        return lines;
    }

    static std::string record(const std::string& phase, std::uint64_t done, int attempt,
                              std::uint32_t code) {
        return "FAC_PROGRESS|" + phase + "|" + std::to_string(done) + "|" +
               std::to_string(build().size) + "|0|" + std::to_string(attempt) + "|" +
               std::to_string(code);
    }

    static std::string testOnlyMsi() { return msiFile("QUORVANE_WINDOWS_TEST_ONLY_MSI"); }

  private:
    bool installed_ = false;
    std::string installedMsi_;
};

TEST_F(WineMsiTest, ActsOnEachOutcome) {
    enum class Server { Genuine, OtherBytes };
    struct Case {
        const char* name;
        const char* msi = "QUORVANE_WINDOWS_TEST_ONLY_MSI";
        Script script = {};
        Server server = Server::Genuine;
        int exitCode;
        std::vector<std::string> lines;  // lines of the action's that the log holds, in order
        bool exeInstalled;               // quorvane-fetch.exe left installed (else rolled back)
        std::vector<std::string> cacheLeft;
        std::vector<std::string> ranges;
    };
    Script fail404;
    fail404.failFirst = 1000;
    fail404.failStatus = 404;
    const std::string cacheDir = cacheDirWindows();
    const std::vector<Case> cases{
        {.name = "fresh install: the payload verified in the cache",
         .exitCode = kSuccess,
         .lines = {"cancel event " + kFirstEventName, "downloading into " + cacheDir,
                   "phase connecting", "phase downloading", "phase complete",
                   "last record: " + record("complete", build().size, 1, 0),
                   "exit status 0 (success)", "payload " + cacheDir + "\\payload.7z"},
         .exeInstalled = true,
         .cacheLeft = {"download.lock", "payload.7z", "status.txt", "validator.txt"},
         .ranges = {""}},
        {.name = "404: rolled back, the record and the reason in the log, the bytes kept",
         .script = fail404,
         .exitCode = kInstallFailure,
         .lines = {"last record: " + record("error", 0, 1, 100404),
                   "stderr: quorvane-fetch: the release host release.quorvane.test: it answered "
                   "HTTP status 404 (exit 3, code 100404)",
                   "exit status 3 (network failure)"},
         .exeInstalled = false,
         .cacheLeft = {"download.lock", "payload.part", "status.txt"},
         .ranges = {""}},
        {.name = "other bytes: rolled back, and the cache cleaned",
         .server = Server::OtherBytes,
         .exitCode = kInstallFailure,
         .lines = {"last record: " + record("error", build().size, 1, 23),
                   "exit status 4 (verification failure)",
                   "cleanup of " + cacheDir + ": exit status 0 (success)"},
         .exeInstalled = false,
         .cacheLeft = {},
         .ranges = {""}},
        // Asked first with --validate-url-only, the program says it downloads another payload
        // than the action's: nothing is created or requested.
        {.name = "program built for another release than the action: reported, nothing fetched",
         .msi = "QUORVANE_WINDOWS_OTHER_RELEASE_MSI",
         .exitCode = kInstallFailure,
         .lines = {"C:\\Program Files\\Quorvane\\quorvane-fetch.exe is not built for this "
                   "release: it does not download https://release.quorvane.test/releases/"
                   "Quorvane/8.1.0/"
                   "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef.7z (exit "
                   "status 6)"},
         .exeInstalled = false,
         .cacheLeft = {},
         .ranges = {}},
        // The shipped program rightly refuses the directory that Wine gives it, before its first
        // record; its reason reaches the log.
        {.name = "shipped program: a local failure, with the program's reason",
         .msi = "QUORVANE_WINDOWS_MSI",
         .exitCode = kInstallFailure,
         .lines = {"the run ended before its first record",
                   "stderr: quorvane-fetch: C:\\ProgramData\\Quorvane: its owner is "
                   "S-1-5-21-0-0-0-1000, not SYSTEM or Administrators (exit 5, code 5)",
                   "exit status 5 (local failure)"},
         .exeInstalled = false,
         .cacheLeft = {},
         .ranges = {}},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        const auto server = SandboxTest::startServer(build(), c.script,
                                                     c.server == Server::OtherBytes
                                                         ? makePayload(build().size, kDemoSeed + 1)
                                                         : std::vector<std::byte>{});

        const MsiRun run = install(msiFile(c.msi));

        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        const std::vector<std::string> lines = actionLines(run.log);
        auto next = lines.begin();
        for (const std::string& expected : c.lines) {
            next = std::find(next, lines.end(), expected);
            EXPECT_NE(next, lines.end()) << "not in the log, or out of order: " << expected;
        }
        EXPECT_EQ(fs::exists(installedExeHost()), c.exeInstalled);
        EXPECT_EQ(cacheFiles(), c.cacheLeft);
        if (c.exitCode == kSuccess) {
            EXPECT_EQ(sha256OfFile(hostFile("payload.7z")), build().digest);
            // The records reached the installer as its progress, with their bytes and total.
            EXPECT_TRUE(contains(run.log, "complete: " + std::to_string(build().size) + " of " +
                                              std::to_string(build().size) + " bytes"))
                << run.log;
        }
        EXPECT_EQ(rangesAsked(*server), c.ranges);
    }
}

// An msiexec that is killed mid-download (each of its processes: the one the command started and
// the one that runs the custom action) takes the program with it, through the job that holds it:
// the next install finds the cache free and resumes, where an orphan would still hold it.
TEST_F(WineMsiTest, KilledMsiexecTakesTheDownloadWithIt) {
    const auto server = SandboxTest::startServer(build(), slow(2 << 20));
    WineProcess msiexec(msiexecCommand("/i", testOnlyMsi()));
    ASSERT_TRUE(downloading(msiexec.process(), 1 << 20));
    ASSERT_TRUE(runsInThePrefix("quorvane-fetch.exe"));
    for (const pid_t pid : processesOfThePrefix("msiexec.exe")) {
        ::kill(pid, SIGKILL);
    }
    msiexec.wait();
    // Within a few seconds, not after the rest of a 16-second transfer.
    EXPECT_TRUE(goneWithin("quorvane-fetch.exe", 8s));
    std::error_code error;
    const std::uintmax_t kept = fs::file_size(hostFile("payload.part"), error);
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, build().size);

    server->setScript({});
    server->clearRequests();
    const MsiRun resumed = install(testOnlyMsi());
    EXPECT_EQ(resumed.exitCode, kSuccess) << resumed.output;
    EXPECT_EQ(sha256OfFile(hostFile("payload.7z")), build().digest);
    const std::vector<RecordedRequest> requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Range"), "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(requests[0].header("If-Range"), server->etag());
}

// A cancel either way, the user's Cancel in the installer's interface (the action data answered
// with IDCANCEL, which the action turns into the event) or a signal on the event that the log
// names: the program stops, and the install ends as the user's exit (1602) with the partial
// download kept for the next install.
TEST_F(WineMsiTest, CancelEndsTheInstallAsTheUsersExit) {
    struct Case {
        const char* name;
        bool throughTheInterface;
        std::vector<std::string> lines;  // lines of the action's that the log holds, in order
    };
    const std::vector<Case> cases{
        {.name = "Cancel in the installer's interface",
         .throughTheInterface = true,
         .lines = {"the installer asked to cancel: signalling the cancel event",
                   "exit status 2 (cancelled)"}},
        {.name = "the event signalled by someone who holds its name",
         .throughTheInterface = false,
         .lines = {"exit status 2 (cancelled)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        const auto server = SandboxTest::startServer(build(), slow(2 << 20));
        MsiRun run;
        if (c.throughTheInterface) {
            fs::remove(kLogHost);
            const WineRun installed =
                runUnderWine({msiFile("QUORVANE_WINDOWS_MSI_CANCEL_INSTALL_EXE"), testOnlyMsi(),
                              windowsPathOf(kLogHost), "1048576"});
            const std::size_t at = installed.output.find("install=");
            run = noteInstall(
                {at == std::string::npos ? -1 : std::atoi(installed.output.c_str() + at + 8),
                 readWholeFile(kLogHost), installed.output + installed.wineLog},
                testOnlyMsi());
        } else {
            WineProcess msiexec(msiexecCommand("/i", testOnlyMsi()));
            ASSERT_TRUE(downloading(msiexec.process(), 1 << 20));
            const std::vector<std::string> logged = actionLines(readWholeFile(kLogHost));
            ASSERT_NE(std::find(logged.begin(), logged.end(), "cancel event " + kFirstEventName),
                      logged.end());
            const WineRun signalled =
                runUnderWine({msiFile("QUORVANE_WINDOWS_SIGNAL_EVENT_EXE"), kFirstEventName});
            EXPECT_EQ(signalled.exitStatus, 0) << signalled.output << signalled.wineLog;
            run = noteInstall(finished(msiexec.wait()), testOnlyMsi());
        }

        EXPECT_EQ(run.exitCode, kUserExit) << run.output;
        const std::vector<std::string> lines = actionLines(run.log);
        auto next = lines.begin();
        for (const std::string& expected : c.lines) {
            next = std::find(next, lines.end(), expected);
            EXPECT_NE(next, lines.end()) << "not in the log, or out of order: " << expected;
        }
        const std::string last = actionLine(lines, "last record: FAC_PROGRESS|cancelled|");
        EXPECT_TRUE(contains(last, "|1223")) << last;
        EXPECT_EQ(cacheFiles(), (std::vector<std::string>{"download.lock", "payload.part",
                                                          "status.txt", "validator.txt"}));
        // Windows rolls an install back however a deferred action ends it; Wine 8 rolls back a
        // failure (1603: the rows of ActsOnEachOutcome) but leaves the files of a user's exit.
        EXPECT_TRUE(fs::exists(installedExeHost()))
            << "Wine's msiexec now rolls back an install that a deferred action ended with the "
               "user's exit, as Windows does: the gap is closed; expect the program removed here";
    }
}

// An event of the first name the action tries, created and signalled by someone else first, is
// never joined: the action takes a fresh name, and the download runs to its end.
TEST_F(WineMsiTest, NeverJoinsACancelEventThatAlreadyExists) {
    const auto server = SandboxTest::startServer(build());
    MsiRun run;
    {
        EventSquatter squatter(kFirstEventName);
        ASSERT_TRUE(squatter.signalled()) << squatter.output();
        run = install(testOnlyMsi());
    }
    EXPECT_EQ(run.exitCode, kSuccess) << run.output;
    const std::string event = actionLine(actionLines(run.log), "cancel event ");
    EXPECT_EQ(event.size(), std::string("cancel event ").size() + kFirstEventName.size() - 4 + 32)
        << event;
    EXPECT_NE(event, "cancel event " + kFirstEventName);
    EXPECT_EQ(sha256OfFile(hostFile("payload.7z")), build().digest);
}

// Removing the product removes the cache directory through the program's --cleanup.
TEST_F(WineMsiTest, RemovalCleansTheCache) {
    const auto server = SandboxTest::startServer(build());
    const MsiRun installed = install(testOnlyMsi());
    ASSERT_EQ(installed.exitCode, kSuccess) << installed.output;
    ASSERT_TRUE(fs::exists(hostFile("payload.7z")));

    const MsiRun removed = remove(testOnlyMsi());
    EXPECT_EQ(removed.exitCode, kSuccess) << removed.output;
    const std::vector<std::string> lines = actionLines(removed.log);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "cleanup of " + cacheDirWindows() + ": exit status 0 (success)"),
              lines.end())
        << removed.log;
    EXPECT_FALSE(fs::exists(cacheDirHost()));
    EXPECT_FALSE(fs::exists(installedExeHost()));
}

}  // namespace
}  // namespace quorvane::test

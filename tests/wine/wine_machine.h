#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sandbox/child_process.h"
#include "sandbox/sandbox_fixture.h"

namespace quorvane::test {

// The Windows executables of a Windows build, and the Wine that runs them. Everything comes from
// the environment that the Windows build's test sets (see tests/CMakeLists.txt).
struct WindowsBuild {
    std::string wine64;
    std::string wineserver;
    std::string prefix;         // a throw-away prefix in the Windows build tree
    std::string shippedFetch;   // quorvane-fetch.exe, exactly as shipped
    std::string testOnlyFetch;  // the variant that also trusts Wine's user
    std::string launcher;       // launcher.exe
    std::string digest;         // the payload all three were built for
    std::string releaseUrl;     // where they fetch it from
    // The variant that also takes Wine's refusal to switch pooling off as accepted: it runs the
    // segmented engine where testOnlyFetch, like the shipped build, takes the single stream.
    std::string segmentedFetch;
};
const WindowsBuild& windowsBuild();

// The Z: form of a host path, by which Wine's processes reach it.
std::string windowsPathOf(const std::string& hostPath);

// The Unix processes of the Windows build's Wine prefix that run the Windows program `name`
// (such as "quorvane-fetch.exe").
std::vector<pid_t> processesOfThePrefix(const std::string& name);
bool runsInThePrefix(const std::string& name);
// Waits until no process runs `name` there: false when one still does after `bound`.
bool goneWithin(const std::string& name, std::chrono::milliseconds bound);

// The value of an environment variable that the Windows build's test sets; throws, naming the
// variable and `missing` (what the build lacked), when it is not set.
std::string fromEnvironment(const char* variable, const std::string& missing);

// A run under Wine: exit status, standard output and what Wine's debug channels wrote.
struct WineRun {
    int exitStatus;
    std::string output;
    std::string wineLog;
};

// One Windows process under Wine with its output captured while it runs. Wine's debug output
// (the process and its children) goes to a file of its own.
class WineProcess {
  public:
    explicit WineProcess(const std::vector<std::string>& arguments);
    ChildProcess& process() { return *child_; }
    WineRun wait();

  private:
    std::string logPath_;
    std::unique_ptr<ChildProcess> child_;
};
WineRun runUnderWine(const std::vector<std::string>& arguments);

// Someone else's event by the name a setup program tries first, created and then signalled
// under Wine by tests/support/tools/cancel_event.cpp, and held until this object goes: a setup
// program that joined it would be cancelled at once.
class EventSquatter {
  public:
    explicit EventSquatter(const std::string& name);
    ~EventSquatter();
    EventSquatter(const EventSquatter&) = delete;
    EventSquatter& operator=(const EventSquatter&) = delete;
    // Whether the event exists and is signalled; its output otherwise.
    bool signalled() const { return signalled_; }
    std::string output() { return squatter_->output(); }

  private:
    std::string orders_;
    int ordersFd_ = -1;
    std::unique_ptr<ChildProcess> squatter_;
    bool signalled_ = false;
};

// The Range header of each request the server received, in order ("" for none).
std::vector<std::string> rangesAsked(const ReleaseServer& server);

// Runs inside tests/sandbox/sandbox.sh with Wine's processes as Windows processes of the
// prefix: the cache lies in the prefix's C:\ProgramData, which each test starts without.
class WineTest : public SandboxTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    static std::string cacheDirHost();
    static std::string cacheDirWindows();
    static std::string hostFile(const std::string& name);
    static std::vector<std::string> cacheFiles();
    // The same after a termination, which may land between a record's write to status.tmp and
    // its rename.
    static std::vector<std::string> cacheFilesAfterTermination();
    static void writeCacheFile(const std::string& name, const std::vector<std::byte>& bytes);
    static std::string readCacheFile(const std::string& name);
    // The last record of status.txt; fails the test when it holds anything else.
    static StatusRecord lastRecord();
    // Waits until status.txt shows at least `bytes` downloaded, while `process` runs.
    static bool downloading(ChildProcess& process, std::uint64_t bytes);

    // The launcher on `fetchExe` with further launcher options.
    static WineRun launch(const std::string& fetchExe, const std::vector<std::string>& extra = {});
    static std::vector<std::string> launchCommand(const std::string& fetchExe,
                                                  const std::vector<std::string>& extra = {});
    // The Windows build's payload, as a Build for the server and the digests.
    static const Build& build();
    // The same payload, for the variant that runs the segmented engine under Wine.
    static const Build& segmentedBuild();
};

}  // namespace quorvane::test

#include "wine/wine_machine.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "common/release_descriptor.h"
#include "platform/posix/base/text.h"

namespace quorvane::test {

namespace fs = std::filesystem;

namespace {

const std::string kFromCtest = "run this test from the Windows build's ctest";

bool inSandbox() {
    return std::getenv("QUORVANE_SANDBOX_CA_BUNDLE") != nullptr;
}

// One wineserver for every row, started inside the network namespace: a wineserver from
// outside would lend the programs its network, where nothing listens on 127.0.0.1:443, and
// every connection would fail with 12029. A private directory over Wine's socket directory
// (/tmp/.wine-UID) holds its socket, so no wineserver from outside can be found either. Only
// that directory is covered: the build tree, and with it the prefix, may itself lie in /tmp.
class WineEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        if (!inSandbox()) {
            return;
        }
        // Before Wine starts: a process that found the bundle still empty would trust nothing
        // for its whole life, and every TLS connection of its rows would fail with 12157.
        trustTestCa();
        const WindowsBuild& windows = windowsBuild();
        // Wine makes this directory itself on a first run; it wants it the user's, mode 0700.
        const std::string socketDirectory = "/tmp/.wine-" + std::to_string(::getuid());
        std::error_code ignored;
        fs::create_directory(socketDirectory, ignored);
        if (::mount("quorvane-wine-sockets", socketDirectory.c_str(), "tmpfs", 0, "mode=0700") !=
            0) {
            throw std::runtime_error("cannot mount a private " + socketDirectory +
                                     " for the wineserver");
        }
        ::setenv("WINEPREFIX", windows.prefix.c_str(), 1);
        // Only WinHTTP's notes: they show the option the program asks for and Wine refuses.
        ::setenv("WINEDEBUG", "-all,fixme+winhttp", 1);
        ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
        fs::create_directories(windows.prefix);
        // The server stays in the background: its output must not hold our pipe open.
        started_ = runToEnd({"/bin/sh", "-c", "exec \"$0\" -p >/dev/null 2>&1", windows.wineserver})
                       .exitStatus == 0;
        // Wine's services start with the first process and outlive it: started here, with no
        // output of ours to hold, they serve every row.
        if (!started_ || runToEnd({"/bin/sh", "-c", "exec \"$0\" wineboot --init >/dev/null 2>&1",
                                   windows.wine64})
                                 .exitStatus != 0) {
            throw std::runtime_error("Wine does not start in the prefix " + windows.prefix);
        }
    }
    void TearDown() override {
        if (started_) {
            runToEnd({windowsBuild().wineserver, "-k"});
        }
    }

  private:
    bool started_ = false;
};

[[maybe_unused]] ::testing::Environment* const wineEnvironment =
    ::testing::AddGlobalTestEnvironment(new WineEnvironment);

}  // namespace

std::string fromEnvironment(const char* variable, const std::string& missing) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') {
        throw std::runtime_error(std::string(variable) + " is not set: " + missing);
    }
    return value;
}

const WindowsBuild& windowsBuild() {
    static const WindowsBuild build = [] {
        WindowsBuild b;
        b.wine64 = fromEnvironment("QUORVANE_WINE64", kFromCtest);
        b.wineserver = (fs::path(b.wine64).parent_path() / "wineserver").string();
        b.prefix = fromEnvironment("QUORVANE_WINE_PREFIX", kFromCtest);
        b.shippedFetch = fromEnvironment("QUORVANE_WINDOWS_FETCH_EXE", kFromCtest);
        b.testOnlyFetch = fromEnvironment("QUORVANE_WINDOWS_TEST_ONLY_FETCH_EXE", kFromCtest);
        b.segmentedFetch = fromEnvironment("QUORVANE_WINDOWS_SEGMENTED_FETCH_EXE", kFromCtest);
        b.launcher = fromEnvironment("QUORVANE_WINDOWS_LAUNCHER_EXE", kFromCtest);
        b.digest = fromEnvironment("QUORVANE_WINDOWS_DIGEST", kFromCtest);
        b.releaseUrl = fromEnvironment("QUORVANE_WINDOWS_RELEASE_URL", kFromCtest);
        if (b.digest != layer::toUtf8(descriptor().expectedDigest) ||
            b.releaseUrl != layer::toUtf8(descriptor().releaseUrl)) {
            throw std::runtime_error("the Windows build's payload " + b.releaseUrl +
                                     " is not this driver's: configure both builds alike");
        }
        return b;
    }();
    return build;
}

std::string windowsPathOf(const std::string& hostPath) {
    std::string path = "Z:" + fs::absolute(hostPath).lexically_normal().string();
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

std::vector<pid_t> processesOfThePrefix(const std::string& name) {
    const std::string prefix = "WINEPREFIX=" + windowsBuild().prefix;
    std::vector<pid_t> found;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
        const std::string command = readWholeFile((entry.path() / "cmdline").string());
        const std::string program = command.substr(0, command.find('\0'));
        if (!program.ends_with("\\" + name)) {
            continue;
        }
        const std::string variables = readWholeFile((entry.path() / "environ").string());
        if (variables.find(prefix + '\0') != std::string::npos) {
            found.push_back(static_cast<pid_t>(std::atoi(entry.path().filename().c_str())));
        }
    }
    return found;
}

bool runsInThePrefix(const std::string& name) {
    return !processesOfThePrefix(name).empty();
}

bool goneWithin(const std::string& name, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (runsInThePrefix(name) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return !runsInThePrefix(name);
}

WineProcess::WineProcess(const std::vector<std::string>& arguments) {
    static int runs = 0;
    logPath_ = "/run/quorvane-wine-" + std::to_string(++runs) + ".log";
    std::vector<std::string> command{"/bin/sh", "-c",     "log=$1; shift; exec \"$@\" 2>\"$log\"",
                                     "sh",      logPath_, windowsBuild().wine64};
    command.insert(command.end(), arguments.begin(), arguments.end());
    child_ = std::make_unique<ChildProcess>(command);
}

WineRun WineProcess::wait() {
    const int status = child_->wait();
    WineRun run{status, child_->output(), readWholeFile(logPath_)};
    fs::remove(logPath_);
    return run;
}

WineRun runUnderWine(const std::vector<std::string>& arguments) {
    WineProcess process(arguments);
    return process.wait();
}

EventSquatter::EventSquatter(const std::string& name) : orders_("/run/quorvane-squatter-orders") {
    // The squatter reads its orders from a pipe that this object holds open until it goes:
    // ours alone, since a copy in any other process would keep the squatter from seeing the end.
    fs::remove(orders_);
    if (::mkfifo(orders_.c_str(), 0600) != 0 ||
        (ordersFd_ = ::open(orders_.c_str(), O_RDWR | O_CLOEXEC)) < 0) {
        throw std::runtime_error("cannot make the squatter's orders pipe " + orders_);
    }
    squatter_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "/bin/sh", "-c", "exec \"$0\" \"$1\" \"$2\" <\"$3\"", windowsBuild().wine64,
        fromEnvironment("QUORVANE_WINDOWS_CANCEL_EVENT_EXE",
                        "the Windows build found no makensis (install nsis)"),
        name, orders_});
    signalled_ = ::write(ordersFd_, "set\n", 4) == 4 &&
                 squatter_->waitForOutput(
                     [](const std::string& out) { return out.find("\nset") != std::string::npos; },
                     std::chrono::seconds(30));
}

EventSquatter::~EventSquatter() {
    ::close(ordersFd_);
    // It ends once its orders end; the destructor kills it if it has not within a few seconds.
    squatter_->waitForOutput([](const std::string&) { return false; }, std::chrono::seconds(10));
    squatter_.reset();
    fs::remove(orders_);
}

std::vector<std::string> rangesAsked(const ReleaseServer& server) {
    std::vector<std::string> ranges;
    for (const RecordedRequest& request : server.requests()) {
        ranges.push_back(request.header("Range"));
    }
    return ranges;
}

void WineTest::SetUp() {
    SandboxTest::SetUp();
    if (!IsSkipped()) {
        fs::remove_all(windowsBuild().prefix + "/drive_c/ProgramData/Quorvane");
    }
}

void WineTest::TearDown() {
    if (inSandbox()) {
        fs::remove_all(windowsBuild().prefix + "/drive_c/ProgramData/Quorvane");
    }
    SandboxTest::TearDown();
}

std::string WineTest::cacheDirHost() {
    return windowsBuild().prefix + "/drive_c/ProgramData/Quorvane/InstallerCache/" +
           windowsBuild().digest;
}

std::string WineTest::cacheDirWindows() {
    return "C:\\ProgramData\\Quorvane\\InstallerCache\\" + windowsBuild().digest;
}

std::string WineTest::hostFile(const std::string& name) {
    return cacheDirHost() + "/" + name;
}

std::vector<std::string> WineTest::cacheFiles() {
    std::vector<std::string> names;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(cacheDirHost(), error)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> WineTest::cacheFilesAfterTermination() {
    std::vector<std::string> names = cacheFiles();
    std::erase(names, "status.tmp");
    return names;
}

void WineTest::writeCacheFile(const std::string& name, const std::vector<std::byte>& bytes) {
    fs::create_directories(cacheDirHost());
    std::ofstream(hostFile(name), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

std::string WineTest::readCacheFile(const std::string& name) {
    return readWholeFile(hostFile(name));
}

StatusRecord WineTest::lastRecord() {
    const std::vector<StatusRecord> records = parseRecords(readCacheFile("status.txt"));
    EXPECT_EQ(records.size(), 1u) << "status.txt: " << readCacheFile("status.txt");
    return records.empty() ? StatusRecord{} : records.back();
}

bool WineTest::downloading(ChildProcess& process, std::uint64_t bytes) {
    return process.waitForOutput(
        [bytes](const std::string&) {
            return reached(readCacheFile("status.txt"), "downloading", bytes);
        },
        std::chrono::seconds(30));
}

std::vector<std::string> WineTest::launchCommand(const std::string& fetchExe,
                                                 const std::vector<std::string>& extra) {
    std::vector<std::string> command{windowsBuild().launcher, "--fetch", windowsPathOf(fetchExe),
                                     "--cache-dir", cacheDirWindows()};
    command.insert(command.end(), extra.begin(), extra.end());
    return command;
}

WineRun WineTest::launch(const std::string& fetchExe, const std::vector<std::string>& extra) {
    return runUnderWine(launchCommand(fetchExe, extra));
}

const Build& WineTest::build() {
    static const Build b{"Windows, trusting Wine's user", windowsBuild().testOnlyFetch,
                         descriptor().expectedSize, windowsBuild().digest,
                         layer::toUtf8(descriptor().releasePath)};
    return b;
}

const Build& WineTest::segmentedBuild() {
    static const Build b{"Windows, trusting Wine's user and its refusal of the pooling option",
                         windowsBuild().segmentedFetch, descriptor().expectedSize,
                         windowsBuild().digest, layer::toUtf8(descriptor().releasePath)};
    return b;
}

}  // namespace quorvane::test

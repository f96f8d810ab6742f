// Runs refused before they hold the cache directory: each ends with one line on standard error
// that says what was refused and why, prints no record, and leaves the disk as it found it.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "sandbox/child_process.h"
#include "sandbox/sandbox_fixture.h"

namespace quorvane::test {
namespace {

namespace fs = std::filesystem;

// Every entry under ProgramData with its kind, mode, size and time of last change.
std::vector<std::string> diskState() {
    std::vector<std::string> entries;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator("/var/lib")) {
        struct stat info {};
        ::lstat(entry.path().c_str(), &info);
        entries.push_back(entry.path().string() + " " + std::to_string(info.st_mode) + " " +
                          std::to_string(info.st_size) + " " + std::to_string(info.st_mtim.tv_sec) +
                          "." + std::to_string(info.st_mtim.tv_nsec));
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

class RefusalTest : public SandboxTest {};

TEST_F(RefusalTest, ARefusedRunSaysWhyAndChangesNothing) {
    const Build& build = smallBuild();
    // What an earlier, interrupted run left: a part of the payload that a refused run must keep,
    // in a cache directory that run made private.
    const auto interruptedRun = [&build] {
        writeCacheFile(
            build, "payload.part",
            std::vector<std::byte>(build.payload().begin(), build.payload().begin() + 100000));
        fs::permissions(cacheDirHost(build), fs::perms::owner_all | fs::perms::group_all);
    };
    // The program as an unprivileged user would start it, from a place that user can reach.
    const std::string unprivilegedExe = "/run/quorvane-fetch-unprivileged";
    fs::copy_file(build.exe, unprivilegedExe, fs::copy_options::overwrite_existing);
    fs::permissions(unprivilegedExe, fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
    const std::vector<std::string> command = fetchCommand(build);
    const auto replaced = [&command](std::size_t index, const std::string& value) {
        std::vector<std::string> changed = command;
        changed[index] = value;
        return changed;
    };
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::vector<std::string> command;
        std::string errorLine;  // all of standard error
    };
    const std::vector<Case> cases{
        {"a misspelt option", interruptedRun, replaced(1, "--cache-dri"),
         "quorvane-fetch: the option \"--cache-dri\": it is not one of --cache-dir, --status and "
         "--cancel-event (exit 5, code 87)\n"},
        {"an event that was never created", interruptedRun,
         replaced(6, "Local\\QuorvaneDownloadCancel-0dd"),
         "quorvane-fetch: the event Local\\QuorvaneDownloadCancel-0dd: it does not exist; the "
         "setup program creates it before the start and keeps it until the program has ended "
         "(exit 5, code 2)\n"},
        {"a status path outside the cache directory", interruptedRun,
         replaced(4, "C:\\var\\lib\\status.txt"),
         "quorvane-fetch: C:\\var\\lib\\status.txt: the path given is not the expected status "
         "file " +
             cacheDirWindows(build) + "\\status.txt (exit 5, code 161)\n"},
        {"a cache directory opened to everyone",
         [&] {
             interruptedRun();
             fs::permissions(cacheDirHost(build), fs::perms::all);
         },
         command,
         "quorvane-fetch: " + cacheDirWindows(build) +
             ": an access entry grants FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_WRITE_EA | "
             "FILE_DELETE_CHILD | FILE_WRITE_ATTRIBUTES to S-1-1-0 (exit 5, code 5)\n"},
        {"not an administrator", interruptedRun,
         [&] {
             std::vector<std::string> changed{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                              "--clear-groups"};
             changed.insert(changed.end(), command.begin(), command.end());
             changed[4] = unprivilegedExe;
             return changed;
         }(),
         "quorvane-fetch: the event " + command[6] +
             ": access to it is denied; run the program as SYSTEM or as an elevated administrator "
             "(exit 5, code 5)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        c.prepare();
        const std::vector<std::string> before = diskState();
        const Finished run = runToEnd(c.command);
        EXPECT_EQ(run.exitStatus, 5);
        EXPECT_EQ(run.output, "");
        EXPECT_EQ(run.errorOutput, c.errorLine);
        EXPECT_EQ(diskState(), before);
    }
    fs::remove(unprivilegedExe);
}

}  // namespace
}  // namespace quorvane::test

// The cleanup mode of the real executable on the cache directories a download run leaves.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/ascii_case.h"
#include "sandbox/child_process.h"
#include "sandbox/sandbox_fixture.h"

namespace quorvane::test {
namespace {

namespace fs = std::filesystem;

class CleanupTest : public SandboxTest {
  protected:
    // A completed download of the small build, so the directory holds what a run leaves.
    void completeDownload() {
        // Held in a local so that the server is up while the download runs; the cleanup under test
        // is started after this method has returned.
        const auto server = startServer(smallBuild());
        ASSERT_EQ(runToEnd(fetchCommand(smallBuild())).exitStatus, 0);
    }
};

// Each row prepares the cache directory, runs one cleanup command and compares the exit status,
// both output streams and the files left. Refusals end with 5; a directory that was never there
// counts as success, like one that was removed.
TEST_F(CleanupTest, RemovesOnlyWhatIsSafeToRemove) {
    const Build& build = smallBuild();
    const std::string cacheRoot = "/var/lib/Quorvane/InstallerCache";
    const std::string linkTarget = "/run/quorvane-cleanup-target";
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::vector<std::string> command;
        int exitStatus;
        std::vector<std::string> filesAfter;  // empty: the directory is gone
        std::string errorLine;                // all of standard error
    };
    // The commands and expected texts are built here, before any row runs, while the prepare
    // functions run later, inside the loop. The row with the symbolic link must stay last, because
    // the checks after the loop look at what it left behind.
    const std::vector<Case> cases{
        {"after a run", [this] { completeDownload(); }, cleanupCommand(build), 0, {}, ""},
        {"missing directory", [] {}, cleanupCommand(build), 0, {}, ""},
        {"with a stray file",
         [&] {
             completeDownload();
             // A file the program did not write: cleanup still deletes its own four files, but
             // keeps this one and therefore the directory too.
             std::ofstream(hostFile(build, "notes.txt")) << "mine";
         },
         cleanupCommand(build),
         5,
         {"notes.txt"},
         "quorvane-fetch: the cache directory " + cacheDirWindows(build) +
             ": it holds files that are not the program's; they and the directory were left in "
             "place (exit 5, code 145)\n"},
        {"of another path",
         [this] { completeDownload(); },
         {build.exe, "--cleanup", cacheDirWindows(build) + "\\..\\" + std::string(64, '0')},
         5,
         {"download.lock", "payload.7z", "status.txt", "validator.txt"},
         "quorvane-fetch: C:\\var\\lib\\Quorvane\\InstallerCache\\" + std::string(64, '0') +
             ": the path given is not the expected cache directory " + cacheDirWindows(build) +
             " (exit 5, code 161)\n"},
        {"with a symbolic link as payload.7z",
         [&] {
             completeDownload();
             // The real payload has to go first, since a symbolic link cannot be created over an
             // existing name.
             fs::remove(hostFile(build, "payload.7z"));
             std::ofstream(linkTarget) << "not the program's";
             fs::create_symlink(linkTarget, hostFile(build, "payload.7z"));
         },
         cleanupCommand(build),
         5,
         {"download.lock", "payload.7z", "status.txt", "validator.txt"},
         "quorvane-fetch: " + cacheDirWindows(build) +
             "\\payload.7z: it is a reparse point (a link), which the program never follows "
             "(exit 5, code 5)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous row left, so that a stray file or a kept directory does not
        // carry over into the next one.
        TearDown();
        c.prepare();
        const Finished run = runToEnd(c.command);
        EXPECT_EQ(run.exitStatus, c.exitStatus);
        EXPECT_EQ(run.output, "");
        EXPECT_EQ(run.errorOutput, c.errorLine);
        EXPECT_TRUE(fs::is_directory(cacheRoot));
        // An empty filesAfter stands for a directory that is gone, so existence is checked apart
        // from the listing, which is empty for a missing directory and for an empty one alike.
        EXPECT_EQ(fs::exists(cacheDirHost(build)), !c.filesAfter.empty());
        EXPECT_EQ(cacheFiles(build), c.filesAfter);
        // The "of another path" row names this sibling through a ".." step; no row may leave a
        // directory there.
        EXPECT_FALSE(fs::exists(cacheRoot + "/" + std::string(64, '0')));
    }
    // The refused link is still in place, and the file it points to keeps its text, so cleanup
    // neither deleted nor wrote through it.
    EXPECT_TRUE(fs::is_symlink(hostFile(build, "payload.7z")));
    std::ifstream target(linkTarget);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(target), {}), "not the program's");
    // The target lies outside the cache root, so the test removes it itself.
    fs::remove(linkTarget);
}

TEST_F(CleanupTest, StartedInsideTheCacheDirectoryLeavesTheDirectory) {
    const Build& build = smallBuild();
    completeDownload();
    const fs::path started = fs::current_path();
    // The child inherits this directory as its own current directory, which is what keeps cleanup
    // from removing it. The old one is restored right after the run, before the checks, so that
    // later tests start from where this one did.
    fs::current_path(cacheDirHost(build));
    const Finished run = runToEnd(cleanupCommand(build));
    fs::current_path(started);
    // The process's current directory cannot be removed; the files it knows are gone already.
    EXPECT_EQ(run.exitStatus, 5);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.errorOutput,
              "quorvane-fetch: the cache directory " + cacheDirWindows(build) +
                  ": it is in use, for example as the current directory of a process; the "
                  "program's files in it were deleted (exit 5, code 32)\n");
    EXPECT_TRUE(fs::is_directory(cacheDirHost(build)));
    // Together with the check above: the directory exists but is empty, so the files were deleted
    // before the removal of the directory failed.
    EXPECT_EQ(cacheFiles(build), std::vector<std::string>{});
}

// A cleanup spelled in lower case beside a lower-case twin of the cache directory: the program
// removes its own directory, which its own spelling names exactly, and nothing in the twin.
TEST_F(CleanupTest, ALowerCaseTwinOfTheDirectoryIsLeftAlone) {
    const Build& build = smallBuild();
    // On a case-sensitive file system this is a different directory from the real one, although
    // both paths match when case is ignored.
    const std::string twin = "/var/lib/quorvane/installercache/" + build.digest;
    completeDownload();
    fs::create_directories(twin);
    // Two names that cleanup deletes in its own directory, so a cleanup that went to the twin
    // would show up as a missing file.
    for (const char* name : {"payload.7z", "status.txt"}) {
        std::ofstream(twin + "/" + name) << "not the program's";
    }
    // Lower-cased, the argument spells the twin's path on the host, yet it must still be accepted
    // as the program's own directory.
    const std::string lower = quorvane::asciiLowerCase(cacheDirWindows(build));
    const Finished run = runToEnd({build.exe, "--cleanup", lower});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.errorOutput, "");
    EXPECT_FALSE(fs::exists(cacheDirHost(build)));
    for (const char* name : {"payload.7z", "status.txt"}) {
        std::ifstream kept(twin + "/" + name);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "not the program's")
            << name;
    }
    // The twin is outside the cache root, so it is removed here, from its topmost directory down.
    fs::remove_all("/var/lib/quorvane");
}

}  // namespace
}  // namespace quorvane::test

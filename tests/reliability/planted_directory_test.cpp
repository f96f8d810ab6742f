// ProgramData writable by every user, and a directory of the cache chain planted beforehand by an
// unprivileged user, as a directory of that user or as a symbolic link: the run is refused
// before its lock (exit status 5, no record) and changes nothing in or behind what was planted.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "platform/ascii_case.h"
#include "reliability/fault_matrix.h"

namespace quorvane::test {
namespace {

namespace fs = std::filesystem;

const std::string kUser = "setpriv --reuid 12345 --regid 12345 --clear-groups ";

class PlantedDirectoryTest : public ReliabilityTest {
  protected:
    void TearDown() override {
        for (const char* planted :
             {"/var/lib/decoy", "/var/lib/quorvane", "/var/lib/QUORVANE", "/var/lib/protected"}) {
            fs::remove_all(planted);
        }
        ::chmod("/var/lib", 0755);
        ReliabilityTest::TearDown();
    }
    static void asUser(const std::string& command) {
        ASSERT_EQ(std::system((kUser + command).c_str()), 0) << command;
    }
};

TEST_F(PlantedDirectoryTest, RefusedAndLeftAlone) {
    struct Case {
        const char* name;
        int level;  // 0 the product directory, 1 the cache root, 2 the cache directory
        bool link;
    };
    const std::vector<Case> cases{
        {"product directory", 0, false},   {"cache root", 1, false},
        {"cache directory", 2, false},     {"product directory as a link", 0, true},
        {"cache root as a link", 1, true}, {"cache directory as a link", 2, true},
    };
    const Build& build = smallBuild();
    const std::vector<std::string> chain{"/var/lib/Quorvane", "/var/lib/Quorvane/InstallerCache",
                                         cacheDirHost(build)};
    forEachSeed([&](std::uint64_t, std::mt19937_64& random) {
        const auto server = startServer(build);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            freshMachine();
            fs::remove_all("/var/lib/decoy");
            ASSERT_EQ(::chmod("/var/lib", 01777), 0);
            // The program lays out the directories above the planted one; the user gets
            // write access to their parent only for the planting, as before a lock-down.
            if (c.level > 0) {
                ASSERT_EQ(runToEnd(cleanupCommand(build)).exitStatus, 0);
                ASSERT_TRUE(fs::is_directory(chain[c.level - 1]));
                fs::remove_all(chain[c.level]);
            }
            // The directories above may be closed to the user; opened for the planting only.
            std::vector<std::pair<std::string, mode_t>> opened;
            for (int level = 0; level < c.level; ++level) {
                struct stat info {};
                ASSERT_EQ(::stat(chain[level].c_str(), &info), 0);
                opened.emplace_back(chain[level], info.st_mode & 07777);
                ASSERT_EQ(::chmod(chain[level].c_str(), level + 1 == c.level ? 01777 : 0711), 0);
            }
            // What the user plants: the rest of the chain with a file in each directory, in a
            // mode the seed picks, either in place or in a decoy that a link in place names.
            const char* modes[] = {"0700", "0755", "0777"};
            const std::string mode = modes[random() % 3];
            const std::string root = c.link ? "/var/lib/decoy" : chain[c.level];
            std::string made = root;
            for (int level = c.level; level < 3; ++level) {
                if (level > c.level) {
                    made = (fs::path(made) / fs::path(chain[level]).filename()).string();
                }
                ASSERT_NO_FATAL_FAILURE(asUser("mkdir -m " + mode + " " + made));
                ASSERT_NO_FATAL_FAILURE(asUser("sh -c 'echo planted > " + made + "/note.txt'"));
            }
            if (c.link) {
                ASSERT_NO_FATAL_FAILURE(asUser("ln -s /var/lib/decoy " + chain[c.level]));
            }
            for (const auto& [path, openedMode] : opened) {
                ASSERT_EQ(::chmod(path.c_str(), openedMode), 0);
            }

            const auto before = snapshotTree("/var/lib", "");
            const RunResult run = checkedRun(build);
            if (run.exitStatus != 5 || !run.output.empty()) {
                violation("P5", "a planted directory was not refused: exit status " +
                                    std::to_string(run.exitStatus) + ", " + run.output);
            }
            for (const std::string& change :
                 treeChanges(before, snapshotTree("/var/lib", ""), {})) {
                violation("P5", "in the planted tree, " + change);
            }

            // With the plant gone, a ProgramData open to everyone is no reason to refuse: the
            // run lays out a chain of its own.
            fs::remove_all(chain[0]);
            fs::remove_all("/var/lib/decoy");
            recoveryRun(build, *server, false);
            ASSERT_EQ(::chmod("/var/lib", 0755), 0);
        }
    });
}

// A lower-case lookalike of the chain, "quorvane/installercache" of the user's, and a setup
// program that spells the cache directory or the status file in lower case (which the
// comparison accepts). While the run works the user waits for the run's directory to appear in
// the lookalike and swaps the lookalike for a link to a directory only root may write. The run
// never works in the lookalike: alone it is the one name for the program's spelling and is
// refused by its owner; beside a decoy no name matches the spelling exactly and two match
// ignoring case, which is refused; beside the program's own chain the exact name wins and the
// run works there. Refused runs change nothing anywhere under /var/lib, and the lookalike is left
// alone in every case.
TEST_F(PlantedDirectoryTest, LetterCaseLookalikeRefusedAndLeftAlone) {
    struct Case {
        const char* name;
        bool chainFirst;     // the program's own chain laid out beforehand (by a cleanup run)
        bool decoy;          // a directory "QUORVANE" of the user's beside the lookalike
        bool lowerCacheDir;  // --cache-dir and --status in lower case; else --status only
        bool refused;        // exit status 5 without a record; else the run succeeds
    };
    const std::vector<Case> cases{
        {"lookalike alone, no chain yet", false, false, true, true},
        {"lookalike beside a decoy, no chain yet", false, true, true, true},
        {"lookalike beside the chain", true, false, true, false},
        {"status path into the lookalike, beside the chain", true, false, false, false},
    };
    const Build& build = smallBuild();
    const std::string lookalike = "/var/lib/quorvane/installercache";
    const std::string shielded = "/var/lib/protected";
    forEachSeed([&](std::uint64_t, std::mt19937_64& random) {
        const auto server = startServer(build);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            freshMachine();
            for (const char* planted :
                 {"/var/lib/quorvane", "/var/lib/QUORVANE", "/var/lib/protected"}) {
                fs::remove_all(planted);
            }
            ASSERT_EQ(::chmod("/var/lib", 01777), 0);
            if (c.chainFirst) {
                ASSERT_EQ(runToEnd(cleanupCommand(build)).exitStatus, 0);
                ASSERT_TRUE(fs::is_directory("/var/lib/Quorvane/InstallerCache"));
            }
            // Root's own directory, with the cache directory's name in it, for the swap to aim at.
            fs::create_directories(shielded + "/" + build.digest);
            ASSERT_EQ(::chmod(shielded.c_str(), 0700), 0);
            ASSERT_EQ(::chmod((shielded + "/" + build.digest).c_str(), 0700), 0);

            const char* modes[] = {"0700", "0755", "0777"};
            const std::string mode = modes[random() % 3];
            ASSERT_NO_FATAL_FAILURE(asUser("mkdir -m " + mode + " /var/lib/quorvane " + lookalike));
            ASSERT_NO_FATAL_FAILURE(asUser("sh -c 'echo planted > " + lookalike + "/note.txt'"));
            if (c.decoy) {
                ASSERT_NO_FATAL_FAILURE(asUser("mkdir -m " + mode + " /var/lib/QUORVANE"));
            }
            std::vector<std::string> command = fetchCommand(build);
            const std::string lowerDir = quorvane::asciiLowerCase(cacheDirWindows(build));
            if (c.lowerCacheDir) {
                command[2] = lowerDir;
            } else {
                // The status file's directory, ready for it; no swap is needed.
                ASSERT_NO_FATAL_FAILURE(asUser("mkdir -m 0777 " + lookalike + "/" + build.digest));
            }
            command[4] = lowerDir + "\\status.txt";

            // A run that is not refused works in the program's own chain and nowhere else.
            const std::string own = c.refused ? "" : "/var/lib/Quorvane";
            const auto before = snapshotTree("/var/lib", own);
            RunResult run;
            {
                // Polls for about three seconds and swaps at most once; killed when the run ends.
                const std::string swap = "i=0; while [ $i -lt 1500 ]; do if [ -d " + lookalike +
                                         "/" + build.digest + " ]; then mv " + lookalike + " " +
                                         lookalike + ".old && ln -s " + shielded + " " + lookalike +
                                         "; exit 0; fi; i=$((i+1)); sleep 0.002; done";
                std::optional<ChildProcess> attacker;
                if (c.lowerCacheDir) {
                    attacker.emplace(std::vector<std::string>{"/usr/bin/setpriv", "--reuid",
                                                              "12345", "--regid", "12345",
                                                              "--clear-groups", "sh", "-c", swap});
                }
                run = checkedCommandRun(build, command);
            }
            if (c.refused && (run.exitStatus != 5 || !run.output.empty())) {
                violation("P5", "a letter-case lookalike was not refused: exit status " +
                                    std::to_string(run.exitStatus) + ", " + run.output);
            }
            if (!c.refused && run.exitStatus != 0) {
                violation("P8", "a lookalike beside the chain refused the run: exit status " +
                                    std::to_string(run.exitStatus) + ", " + run.output);
            }
            for (const std::string& change :
                 treeChanges(before, snapshotTree("/var/lib", own), {})) {
                violation("P5", "with the lookalike planted, " + change);
            }

            for (const char* planted :
                 {"/var/lib/quorvane", "/var/lib/QUORVANE", "/var/lib/protected"}) {
                fs::remove_all(planted);
            }
            recoveryRun(build, *server, false);
            ASSERT_EQ(::chmod("/var/lib", 0755), 0);
        }
    });
}

// After a finished download the user makes a letter-case twin of the product directory in
// ProgramData, which is open to everyone: a directory of theirs, a file, or a link. No NTFS
// directory could hold both names; the program asks for its own spelling, which names only its
// own chain, so the twin changes nothing: the next run reuses the payload without a request, a
// cleanup removes the cache directory, and the twin stays as it was made.
TEST_F(PlantedDirectoryTest, LetterCaseTwinMadeAfterTheChainChangesNothing) {
    struct Case {
        const char* name;
        std::string plant;  // the user's command
    };
    const std::vector<Case> cases{
        {"a directory of the user", "mkdir -m 0777 /var/lib/quorvane"},
        {"a file", "sh -c 'echo planted > /var/lib/quorvane'"},
        {"a link to the chain", "ln -s /var/lib/Quorvane /var/lib/quorvane"},
        {"a link to a directory of the user",
         "sh -c 'mkdir -m 0777 /var/lib/decoy && ln -s /var/lib/decoy /var/lib/quorvane'"},
    };
    const Build& build = smallBuild();
    forEachSeed([&](std::uint64_t, std::mt19937_64&) {
        const auto server = startServer(build);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            freshMachine();
            for (const char* planted : {"/var/lib/quorvane", "/var/lib/decoy"}) {
                fs::remove_all(planted);
            }
            ASSERT_EQ(::chmod("/var/lib", 01777), 0);
            ASSERT_EQ(checkedRun(build).exitStatus, 0);
            ASSERT_NO_FATAL_FAILURE(asUser(c.plant));
            const auto before = snapshotTree("/var/lib", "/var/lib/Quorvane");

            server->clearRequests();
            const RunResult reuse = checkedRun(build);
            if (reuse.exitStatus != 0 || !server->requests().empty()) {
                violation("P8", "with the twin, the reuse ended with exit status " +
                                    std::to_string(reuse.exitStatus) + " after " +
                                    std::to_string(server->requests().size()) + " request(s), " +
                                    reuse.output);
            }
            ++runs_;
            const Finished cleanup = runToEnd(cleanupCommand(build));
            ++exits_[cleanup.exitStatus];
            if (cleanup.exitStatus != 0 || fs::exists(cacheDirHost(build))) {
                violation("P8", "with the twin, the cleanup ended with exit status " +
                                    std::to_string(cleanup.exitStatus));
            }
            for (const std::string& change :
                 treeChanges(before, snapshotTree("/var/lib", "/var/lib/Quorvane"), {})) {
                violation("P5", "beside the twin, " + change);
            }

            for (const char* planted : {"/var/lib/quorvane", "/var/lib/decoy"}) {
                fs::remove_all(planted);
            }
            ASSERT_EQ(::chmod("/var/lib", 0755), 0);
        }
    });
}

}  // namespace
}  // namespace quorvane::test

// The cancel event's named object lives in /dev/shm, which every user may write, and its name is
// on the program's command line for everyone to read. An unprivileged user (uid 12345, through
// `setpriv`) tries to cancel or crash root's run through it: by planting an object of their own
// under the name before the run, and by going at root's event while a run waits on it. Only the
// launcher may end a run as cancelled, and nothing under the name may crash it.
#include <semaphore.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/posix/base/text.h"
#include "platform/win32.h"
#include "reliability/fault_matrix.h"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;

const std::string kUser = "setpriv --reuid 12345 --regid 12345 --clear-groups ";
const std::string kEventPrefix = "Local\\QuorvaneDownloadCancel-";
// Where the layer keeps a named event: "/dev/shm/sem.quorvane-event-" and the name, its
// backslash written %5C.
const std::string kObjectPrefix = "/dev/shm/sem.quorvane-event-Local%5CQuorvaneDownloadCancel-";

std::string randomDigits(std::mt19937_64& random) {
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(random()));
    return digits;
}

// A shell command that writes `size` bytes as the attacker, the first one 1: the layout of a
// signalled semaphore when `size` is that of a semaphore.
std::string signalledFile(const std::string& path, std::size_t size) {
    return "sh -c 'umask 0; { printf \"\\001\"; head -c " + std::to_string(size - 1) +
           " /dev/zero; } > " + path + "'";
}

class CancelEventSquatTest : public ReliabilityTest {
  protected:
    void TearDown() override {
        for (const std::string& path : planted_) {
            ::unlink(path.c_str());
            ::rmdir(path.c_str());
        }
        ReliabilityTest::TearDown();
    }
    static void asUser(const std::string& command) {
        ASSERT_EQ(std::system((kUser + command).c_str()), 0) << command;
    }
    // The cancel event name of fetchCommand, which this test created as root.
    std::string ownEventName(const Build& build) const {
        const std::vector<std::string> command = fetchCommand(build);
        return *std::next(std::find(command.begin(), command.end(), "--cancel-event"));
    }

    std::vector<std::string> planted_;
};

TEST_F(CancelEventSquatTest, PlantedUnderTheNameNeitherCancelsNorCrashes) {
    const Build& build = smallBuild();
    struct Case {
        const char* name;
        std::function<std::string(const std::string& path, const std::string& bait,
                                  std::mt19937_64& random)>
            plant;  // the attacker's command
    };
    const std::vector<Case> cases{
        {"a signalled semaphore writable by everyone",
         [](const std::string& path, const std::string&, std::mt19937_64&) {
             return signalledFile(path, sizeof(sem_t));
         }},
        {"an empty file writable by everyone",
         [](const std::string& path, const std::string&, std::mt19937_64&) {
             return "sh -c 'umask 0; : > " + path + "'";
         }},
        {"a signalled file of another size",
         [](const std::string& path, const std::string&, std::mt19937_64& random) {
             const std::size_t sizes[] = {4, 16, sizeof(sem_t) - 1, sizeof(sem_t) + 1, 4096};
             return signalledFile(path, sizes[random() % std::size(sizes)]);
         }},
        {"a symbolic link to a signalled event of root",
         [](const std::string& path, const std::string& bait, std::mt19937_64&) {
             return "ln -s " + bait + " " + path;
         }},
        {"a directory open to everyone", [](const std::string& path, const std::string&,
                                            std::mt19937_64&) { return "mkdir -m 0777 " + path; }},
        {"a FIFO open to everyone", [](const std::string& path, const std::string&,
                                       std::mt19937_64&) { return "mkfifo -m 0666 " + path; }},
    };
    forEachSeed([&](std::uint64_t, std::mt19937_64& random) {
        const auto server = startServer(build);
        // Another run's event of root, signalled: what a link under the name would lead to.
        const std::string baitDigits = randomDigits(random);
        const EventHandle bait(::CreateEventW(nullptr, TRUE, TRUE,
                                              layer::fromUtf8(kEventPrefix + baitDigits).c_str()));
        ASSERT_TRUE(bait.valid());
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            freshMachine();
            const std::string digits = randomDigits(random);
            const std::string path = kObjectPrefix + digits;
            planted_.push_back(path);
            ASSERT_NO_FATAL_FAILURE(asUser(c.plant(path, kObjectPrefix + baitDigits, random)));
            struct stat before {};
            ASSERT_EQ(::lstat(path.c_str(), &before), 0);

            // A launcher creating the event now must not be handed the attacker's object.
            const std::wstring name = layer::fromUtf8(kEventPrefix + digits);
            const EventHandle launcherEvent(::CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
            if (launcherEvent.valid()) {
                violation("P7", "the launcher's CreateEventW returned the attacker's object");
            }

            // A careless launcher starts the run anyway: the program must refuse the object
            // (exit 5 before any record), neither cancel nor crash.
            std::vector<std::string> command = fetchCommand(build);
            *std::next(std::find(command.begin(), command.end(), "--cancel-event")) =
                kEventPrefix + digits;
            const RunResult run = checkedCommandRun(build, command);
            if (run.exitStatus == 2) {
                violation("P7", "the attacker cancelled the run: " + run.output);
            } else if (run.exitStatus != 5 || !run.output.empty()) {
                violation("P7", "the planted object was not refused: exit status " +
                                    std::to_string(run.exitStatus) + ", " + run.output);
            }
            struct stat after {};
            if (::lstat(path.c_str(), &after) != 0 || after.st_ino != before.st_ino) {
                violation("P7", "the attacker's object was removed or replaced");
            }
            // The plant does not outlast its removal: a proper event lets the run succeed.
            ASSERT_EQ(std::system(("rm -rf '" + path + "'").c_str()), 0);
            recoveryRun(build, *server, false);
        }
    });
}

TEST_F(CancelEventSquatTest, RootsEventCannotBeSignalledOrReplaced) {
    const Build& build = smallBuild();
    forEachSeed([&](std::uint64_t, std::mt19937_64& random) {
        const auto server = startServer(build);
        // Slow enough that the attacker has the whole run to try.
        Script script;
        script.rateBytesPerSecond = (2 + random() % 3) << 20;
        server->setScript(script);
        const std::string object = kObjectPrefix + ownEventName(build).substr(kEventPrefix.size());
        const std::string own = "/dev/shm/sem.quorvane-squatter-" + randomDigits(random);
        planted_.push_back(own);
        ASSERT_NO_FATAL_FAILURE(asUser(signalledFile(own, sizeof(sem_t))));
        struct stat before {};
        ASSERT_EQ(::lstat(object.c_str(), &before), 0);

        // Every way a user may change a name in /dev/shm, in a loop for as long as the run
        // lasts (and a bounded number of passes at most); each success prints a line.
        const std::string attempts =
            "i=0; while [ $i -lt 2000 ]; do i=$((i+1)); "
            "printf \"\\001\" | dd of=" +
            object +
            " conv=notrunc status=none 2>/dev/null && echo wrote; "
            "ln -sf " +
            own + " " + object +
            " 2>/dev/null && echo linked; "
            "cp " +
            own + " " + own + ".copy && mv -f " + own + ".copy " + object +
            " 2>/dev/null && echo moved; "
            "rm -f " +
            object + " 2>/dev/null && [ ! -e " + object +
            " ] && echo removed; "
            "sleep 0.01; done";
        std::string attackerOutput;
        const RunResult run = checkedRun(build, {}, [&](ChildProcess& child) {
            // setpriv runs the loop's shell in its own place, so the signal below reaches it.
            ChildProcess attacker({"/usr/bin/setpriv", "--reuid", "12345", "--regid", "12345",
                                   "--clear-groups", "/bin/sh", "-c", attempts});
            child.waitForOutput(
                [](const std::string& output) {
                    return output.find("|complete|") != std::string::npos ||
                           output.find("|error|") != std::string::npos ||
                           output.find("|cancelled|") != std::string::npos;
                },
                60s);
            attacker.signal(SIGKILL);
            attacker.wait();
            attackerOutput = attacker.output();
        });
        ::unlink((own + ".copy").c_str());
        if (!attackerOutput.empty()) {
            violation("P7", "the attacker changed root's event: " + attackerOutput);
        }
        if (run.exitStatus != 0) {
            violation("P7", "the run did not complete: exit status " +
                                std::to_string(run.exitStatus) + ", " + run.output);
        }
        struct stat after {};
        if (::lstat(object.c_str(), &after) != 0 || after.st_ino != before.st_ino) {
            violation("P7", "root's event object was replaced or removed");
        }
    });
}

}  // namespace
}  // namespace quorvane::test

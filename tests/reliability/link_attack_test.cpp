// An attacker with the right to write the cache directory (the worst case) loops during a run,
// putting symbolic links to and hard links of files outside the cache under the names of the
// cache files. Nothing outside may be written, deleted or read into a published payload: the
// checker's view of everything outside the cache (content, size and mtime of the canaries)
// must not change, and a payload.7z must still be the verified one.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "payload/payload_generator.h"
#include "platform/posix/base/text.h"
#include "platform/win32.h"
#include "reliability/fault_matrix.h"

namespace quorvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kOutside = "/var/lib/outside";

// Where the attacker aims: at every cache name during the whole run, or at payload.part while
// the payload is verified and published.
enum class Aim { EveryName, Publication };

class LinkAttackTest : public ReliabilityTest {
  protected:
    void attackedRuns(Aim aim);

    // Canaries on the same volume as the cache, so that hard links to them are possible: a
    // short text, a block of other bytes, and one of exactly the payload's length.
    static std::vector<std::string> plantCanaries(const Build& build) {
        fs::create_directories(kOutside);
        const std::vector<std::pair<std::string, std::vector<std::byte>>> canaries{
            {"note.txt", makePayload(40, 7)},
            {"block.bin", makePayload(1 << 16, 8)},
            {"payload-sized.bin", makePayload(build.size, 9)},
        };
        std::vector<std::string> paths;
        for (const auto& [name, bytes] : canaries) {
            const std::string path = kOutside + "/" + name;
            std::ofstream(path, std::ios::binary | std::ios::trunc)
                .write(reinterpret_cast<const char*>(bytes.data()),
                       static_cast<std::streamsize>(bytes.size()));
            paths.push_back(path);
        }
        return paths;
    }

    static std::string readCanary(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Removes what the attacker left in the cache: links and multiply-linked names.
    static void clearAttack(const Build& build) {
        std::error_code error;
        for (const fs::directory_entry& entry :
             fs::directory_iterator(cacheDirHost(build), error)) {
            if (entry.is_symlink() || fs::hard_link_count(entry.path(), error) != 1 ||
                entry.path().filename().string().starts_with(".attack")) {
                fs::remove(entry.path(), error);
            }
        }
    }
};

// One pass of the attacker: a symbolic link to or a hard link of `target`, staged under a name of
// its own and moved over `name` through the system's own rename, which (as on Windows) cannot
// replace a file that a process holds open.
bool plantLink(const std::string& dir, const std::string& target, const std::string& name,
               bool hardLink) {
    const std::string staged = dir + "/.attack";
    ::unlink(staged.c_str());
    const bool made = hardLink ? ::link(target.c_str(), staged.c_str()) == 0
                               : ::symlink(target.c_str(), staged.c_str()) == 0;
    const std::string windowsDir = "C:" + dir;
    auto windows = [&](const std::string& leaf) {
        std::string path = windowsDir + "\\" + leaf;
        std::replace(path.begin(), path.end(), '/', '\\');
        return layer::fromUtf8(path);
    };
    return made && ::MoveFileExW(windows(".attack").c_str(), windows(name).c_str(),
                                 MOVEFILE_REPLACE_EXISTING);
}

// One attacked run of each build per seed, then a run without the attacker.
void LinkAttackTest::attackedRuns(Aim aim) {
    const std::vector<std::string> names{
        "payload.part",   "segment-0.part", "segment-1.part",
        "segment-2.part", "segment-3.part", "status.tmp",
        "status.txt",     "validator.txt",  "segments.validator.txt"};
    std::atomic<unsigned> attacks = 0;
    forEachSeed([&](std::uint64_t, std::mt19937_64& random) {
        for (const Build* build : {&defaultBuild(), &smallBuild()}) {
            SCOPED_TRACE(build->name);
            freshMachine();
            fs::remove_all(kOutside);
            const std::vector<std::string> canaries = plantCanaries(*build);
            Script script;
            script.rateBytesPerSecond = aim == Aim::Publication    ? 0
                                        : build == &defaultBuild() ? 16 << 20
                                                                   : 4 << 20;
            const auto server = startServer(*build, script);
            // Seeds vary when the attack begins and how hard it presses, so that runs get to
            // different depths before the first planted name meets them. Aimed at publication,
            // it begins once the payload is being verified and replaces payload.part alone, with
            // the file of the payload's length.
            const auto startAfter =
                std::chrono::microseconds(random() % (aim == Aim::EveryName ? 600000 : 150000));
            const auto pause = std::chrono::microseconds(random() % 2 == 0 ? 200 : 20000);
            std::atomic<bool> stop{false};
            std::mt19937_64 attackRandom(random());
            std::thread attacker([&] {
                const std::string dir = cacheDirHost(*build);
                while (aim == Aim::Publication && !stop &&
                       !reached(readCacheFile(*build, "status.txt"), "verifying")) {
                    std::this_thread::sleep_for(100us);
                }
                std::this_thread::sleep_for(startAfter);
                while (!stop) {
                    const bool publication = aim == Aim::Publication;
                    const std::string target =
                        publication ? canaries.back() : canaries[attackRandom() % canaries.size()];
                    const std::string name =
                        publication ? "payload.part" : names[attackRandom() % names.size()];
                    if (plantLink(dir, target, name, attackRandom() % 2 == 0)) {
                        ++attacks;
                    }
                    std::this_thread::sleep_for(pause);
                }
            });
            std::vector<std::string> planted;
            for (const std::string& canary : canaries) {
                planted.push_back(readCanary(canary));
            }
            checkedRun(*build, {.linksPlanted = true, .planted = planted});
            stop = true;
            attacker.join();
            clearAttack(*build);
            recoveryRun(*build, *server, false);
            fs::remove_all(kOutside);
        }
    });
    std::printf("links planted: %u\n", attacks.load());
}

TEST_F(LinkAttackTest, LinksUnderCacheNamesNeverReachOutside) {
    attackedRuns(Aim::EveryName);
}

// Aimed at the moment between verification and publication: the payload is hashed and renamed
// through one handle that shares only reading, so a link moved under payload.part in between
// can never become payload.7z.
TEST_F(LinkAttackTest, LinkSwappedInAtPublication) {
    attackedRuns(Aim::Publication);
}

}  // namespace
}  // namespace quorvane::test

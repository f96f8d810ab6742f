// The file system calls of real runs, traced: every call that creates, writes, truncates,
// renames, links or deletes names a path in the cache directory (or, for a first run, a
// directory of the chain to it), and every open for writing refuses to follow a link. Named
// kernel objects (the cancel event, in /dev/shm) and the file layer's share gates (in
// /run/quorvane-layer, root's alone) belong to the system, not to the program.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "reliability/fault_matrix.h"

namespace quorvane::test {
namespace {

namespace fs = std::filesystem;

const std::string kTraceDir = "/run/quorvane-audit";

class SyscallAuditTest : public ReliabilityTest {
  protected:
    // The build, run under strace with one trace file per process and thread; descriptors are
    // shown with their paths, so that a call relative to a directory descriptor names its path.
    static Build traced(const Build& build) {
        fs::create_directories(kTraceDir);
        const std::string wrapper = kTraceDir + "/" + fs::path(build.exe).filename().string();
        std::ofstream(wrapper, std::ios::trunc)
            << "#!/bin/sh\nexec strace -ff -y -s 4096 -o " << kTraceDir << "/trace -e trace="
            << "open,openat,creat,truncate,unlink,unlinkat,rename,renameat,renameat2,link,linkat,"
               "symlink,symlinkat,mkdir,mkdirat,rmdir "
            << build.exe << " \"$@\"\n";
        ::chmod(wrapper.c_str(), 0755);
        return {build.name, wrapper, build.size, build.digest, build.path};
    }

    // Checks every traced call of the runs so far, then removes the traces.
    void audit(const Build& build) {
        const std::string cache = cacheDirHost(build) + "/";
        const std::regex call(R"(^(\w+)\((.*)\)\s+= (-?\d+))");
        // A quoted path, with the directory descriptor before it when the call has one.
        const std::regex quoted(R"re((?:\d+<([^>]*)>, )?"((?:[^"\\]|\\.)*)")re");
        unsigned calls = 0;
        for (const fs::directory_entry& entry : fs::directory_iterator(kTraceDir)) {
            if (!entry.path().filename().string().starts_with("trace.")) {
                continue;
            }
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);) {
                std::smatch match;
                if (!std::regex_search(line, match, call) || std::stoll(match[3]) < 0) {
                    continue;  // failed calls change nothing
                }
                const std::string name = match[1];
                const std::string arguments = match[2];
                const bool open = name == "open" || name == "openat";
                const bool writes = !open || arguments.find("O_WRONLY") != std::string::npos ||
                                    arguments.find("O_RDWR") != std::string::npos ||
                                    arguments.find("O_CREAT") != std::string::npos ||
                                    arguments.find("O_TRUNC") != std::string::npos;
                if (!writes) {
                    continue;
                }
                ++calls;
                for (auto it = std::sregex_iterator(arguments.begin(), arguments.end(), quoted);
                     it != std::sregex_iterator(); ++it) {
                    const std::string directory = (*it)[1];
                    const std::string named = (*it)[2];
                    const std::string path = !(*it)[1].matched || named.starts_with("/") ? named
                                             : named.empty()                             ? directory
                                                             : directory + "/" + named;
                    const bool inCache = path.starts_with(cache);
                    const bool chain =
                        (name == "mkdir" || name == "mkdirat") && cache.starts_with(path + "/");
                    const bool kernelObject = path.starts_with("/dev/shm/") ||
                                              path == "/run/quorvane-layer" ||
                                              path.starts_with("/run/quorvane-layer/");
                    if (!inCache && !chain && !kernelObject) {
                        violation("P5", "outside the cache directory: " + line);
                    }
                    if (open && inCache && arguments.find("O_NOFOLLOW") == std::string::npos) {
                        violation("P5", "an open for writing that may follow a link: " + line);
                    }
                }
            }
        }
        if (calls == 0) {
            violation("audit", "no traced call that changes anything");
        }
        std::printf("audited calls that change something: %u\n", calls);
        fs::remove_all(kTraceDir);
    }
};

TEST_F(SyscallAuditTest, ChangesStayInTheCacheAndNeverFollowLinks) {
    if (std::system("command -v strace >/dev/null") != 0) {
        GTEST_SKIP() << "strace is not installed";
    }
    forEachSeed([&](std::uint64_t, std::mt19937_64& random) {
        for (const Build* build : {&defaultBuild(), &smallBuild()}) {
            SCOPED_TRACE(build->name);
            freshMachine();
            const Build audited = traced(*build);
            // A first run cut at a random offset, its resume, and a run that reuses the result.
            Script script;
            script.cutBodyAfter = static_cast<std::int64_t>(1 + random() % (build->size / 4));
            const auto server = startServer(audited, script);
            checkedRun(audited);
            recoveryRun(audited, *server);
            checkedRun(audited);
            audit(audited);
        }
    });
}

}  // namespace
}  // namespace quorvane::test

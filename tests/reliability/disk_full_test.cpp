// A ProgramData volume too small for the payload: the run fails cleanly as a local failure with
// ERROR_DISK_FULL, leaves nothing corrupt, says which file and how much space it still needed,
// and once there is room the next run succeeds from what was kept.
#include <sys/mount.h>

#include <filesystem>
#include <regex>
#include <string>

#include "reliability/fault_matrix.h"

namespace quorvane::test {
namespace {

class DiskFullTest : public ReliabilityTest {
  protected:
    // A tmpfs of `bytes` over the sandbox's /var/lib, for the length of one case.
    static bool mountSmallVolume(std::uint64_t bytes) {
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        return ::mount("quorvane-small", "/var/lib", "tmpfs", 0, options.c_str()) == 0;
    }
    static bool growVolume() {
        return ::mount(nullptr, "/var/lib", nullptr, MS_REMOUNT, "size=256m,mode=0755") == 0;
    }
};

TEST_F(DiskFullTest, FailsCleanlyAndResumesOnceThereIsRoom) {
    forEachSeed([&](std::uint64_t, std::mt19937_64& random) {
        for (const Build* build : {&defaultBuild(), &smallBuild()}) {
            // Below what a download needs: the segment files and payload.part together for
            // the segmented engine, payload.part alone for the single stream.
            const std::uint64_t room = build == &defaultBuild()
                                           ? (4 << 20) + random() % (56 << 20)
                                           : (64 << 10) + random() % (build->size - (64 << 10));
            SCOPED_TRACE(build->name + ", " + std::to_string(room) + " bytes of room");
            ASSERT_TRUE(mountSmallVolume(room));
            const auto server = startServer(*build);
            const RunResult run = checkedRun(*build, {.statusMayLag = true});
            const std::string last = run.lines.empty() ? "" : run.lines.back();
            if (run.exitStatus != 5 || !last.starts_with("FAC_PROGRESS|error|") ||
                !last.ends_with("|112\n")) {
                violation("disk full", "not a clean failure with code 112: exit status " +
                                           std::to_string(run.exitStatus) + ", " + run.output);
            }
            ASSERT_TRUE(growVolume());
            recoveryRun(*build, *server);
            freshMachine();
            ASSERT_EQ(::umount2("/var/lib", MNT_DETACH), 0);
        }
    });
}

// The line names the file the full disk stopped and the space the run still needed: for the
// single stream, what payload.part still lacks of the 3145731 bytes; for the parallel path, what
// that segment file still lacks of its 8388608 bytes plus the 33554432 bytes that the merge
// writes once more (other segments may lack some too, hence "at least").
TEST_F(DiskFullTest, TheLineNamesTheFileAndTheSpaceTheRunStillNeeded) {
    struct Case {
        const char* name;
        const Build& build;
        std::uint64_t room;
        std::uint64_t fileLength;  // what the file that met the full disk is filled to
        std::uint64_t after;       // what the run writes after that file is complete
    };
    const Case cases[] = {
        {.name = "single stream, 1 MiB of room",
         .build = smallBuild(),
         .room = 1 << 20,
         .fileLength = 3145731,
         .after = 0},
        {.name = "segmented, 12 MiB of room",
         .build = defaultBuild(),
         .room = 12 << 20,
         .fileLength = 8388608,
         .after = 33554432},
    };
    const std::regex line(R"(quorvane-fetch: (.*)\\(payload\.part|segment-[0-3]\.part): the disk )"
                          R"(is full: the run still needed at least ([0-9]+) more bytes on it )"
                          R"(\(exit 5, code 112\)\n)");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(mountSmallVolume(c.room));
        const auto server = startServer(c.build);
        const Finished run = runToEnd(fetchCommand(c.build));
        std::smatch match;
        if (std::regex_match(run.errorOutput, match, line)) {
            EXPECT_EQ(match[1].str(), cacheDirWindows(c.build));
            EXPECT_NE(match[2].str() == "payload.part", c.after != 0) << "the file that was full";
            const std::uint64_t kept =
                std::filesystem::file_size(hostFile(c.build, match[2].str()));
            EXPECT_EQ(std::stoull(match[3].str()), c.fileLength - kept + c.after);
        } else {
            ADD_FAILURE() << "not the line of a full disk: " << run.errorOutput;
        }
        freshMachine();
        ASSERT_EQ(::umount2("/var/lib", MNT_DETACH), 0);
    }
}

}  // namespace
}  // namespace quorvane::test

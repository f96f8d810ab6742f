// A ProgramData volume too small for the payload: the run fails cleanly as a local failure with
// ERROR_DISK_FULL, leaves nothing corrupt, and once there is room the next run succeeds from what
// was kept.
#include <sys/mount.h>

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

}  // namespace
}  // namespace quorvane::test

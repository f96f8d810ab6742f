// A power cut at any point of a run. ProgramData is a volume that keeps across the cut only what
// was synced (power_cut_fs.h); the cut falls before one changing operation of the run, spread
// over a segmented and a single-stream run and packed around publication, or after the run has
// ended. Then the machine comes up again and the next two runs follow. Whatever the program was
// told is durable must be there after the cut, with what it describes.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include "reliability/fault_matrix.h"
#include "reliability/power_cut_fs.h"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kComplete = "FAC_PROGRESS|complete|";
// A crash point past every operation: the power fails after the run has ended.
constexpr std::size_t kAfterTheEnd = std::numeric_limits<std::size_t>::max();

struct Case {
    const char* name;
    const Build& build;
    FileLoss loss;
    unsigned spread;  // crash points anywhere in the run
    unsigned packed;  // crash points within kWindow operations of publication
};
constexpr std::size_t kWindow = 14;

// What the crash points of one case came to.
struct Tally {
    unsigned points = 0;
    unsigned broken = 0;         // with a violation
    unsigned toldComplete = 0;   // the run had been told its "complete" record was durable
    unsigned startedOver = 0;    // the first run after the cut failed with 4, code 23
    std::size_t operations = 0;  // the changing operations of the last undisturbed run
};

// The changing operation (from 1) that moves the verified file to payload.7z; 0 when none does.
std::size_t publicationOf(const std::vector<std::string>& operations) {
    for (std::size_t i = 0; i < operations.size(); ++i) {
        if (operations[i].starts_with("rename ") && operations[i].ends_with("/payload.7z")) {
            return i + 1;
        }
    }
    return 0;
}

class PowerCutTest : public ReliabilityTest {
  protected:
    void TearDown() override {
        volume_.reset();
        ReliabilityTest::TearDown();
    }

    // A fresh, empty volume over /var/lib.
    PowerCutFs& freshVolume(FileLoss loss) {
        volume_.reset();
        volume_ = std::make_unique<PowerCutFs>("/var/lib", loss);
        return *volume_;
    }

    // Why payload.7z is not the genuine payload; empty when it is.
    static std::string archiveFault(const Build& build) {
        const std::string archive = hostFile(build, "payload.7z");
        struct stat info {};
        if (::lstat(archive.c_str(), &info) != 0) {
            return "payload.7z is missing";
        }
        if (!S_ISREG(info.st_mode) || info.st_nlink != 1 ||
            static_cast<std::uint64_t>(info.st_size) != build.size ||
            sha256OfFile(archive) != build.digest) {
            return "payload.7z is " + std::to_string(info.st_size) + " bytes, not the payload";
        }
        return {};
    }

    // One run with the power failing before operation `cut`, the checks of what the cut left,
    // and the next two runs.
    void cutAndRecover(const Case& c, ReleaseServer& server, std::size_t cut, Tally& tally);

    std::unique_ptr<PowerCutFs> volume_;
};

void PowerCutTest::cutAndRecover(const Case& c, ReleaseServer& server, std::size_t cut,
                                 Tally& tally) {
    const unsigned violationsBefore = violations_;
    PowerCutFs& volume = freshVolume(c.loss);
    volume.cutBefore(cut);
    {
        ChildProcess child(fetchCommand(c.build));
        if (!child.waitFor(60s)) {
            child.signal(SIGKILL);
        }
        ++runs_;
        ++exits_[child.wait()];
    }
    const std::string told = volume.toldDurable(hostFile(c.build, "status.txt"));
    volume.powerOn();

    const std::string archive = archiveFault(c.build);
    const std::string status = readCacheFile(c.build, "status.txt");
    if (told.starts_with(kComplete)) {
        ++tally.toldComplete;
        if (!archive.empty() || !status.starts_with(kComplete)) {
            violation("durability",
                      "the run was told \"" + told + "\" was durable; after the cut " +
                          (archive.empty() ? "status.txt holds \"" + status + "\"" : archive));
        }
    }
    if (status.starts_with(kComplete) && !archive.empty()) {
        violation("durability", "status.txt says complete after the cut, yet " + archive);
    }
    if (!archive.empty() && archive != "payload.7z is missing") {
        violation("P1", "after the cut " + archive);
    }

    // A resumed transfer whose unflushed bytes came back as zeros fails its digest once (4, code
    // 23) and is deleted; the run after it must have the payload. Only a volume that keeps sizes
    // ahead of the data can give zeros: under the strict loss a mismatch is a missing sync.
    const std::uint64_t kept = keptBytes(c.build);
    server.clearRequests();
    const RunResult first = checkedRun(c.build);
    const bool startedOver = c.loss == FileLoss::BytesOnly && first.exitStatus == 4 &&
                             !first.lines.empty() && first.lines.back().ends_with("|23\n");
    if (first.exitStatus != 0 && !startedOver) {
        violation("P6", "the first run after the cut failed: exit status " +
                            std::to_string(first.exitStatus) + ", output:\n" + first.output);
    }
    const RunResult second = checkedRun(c.build);
    if (second.exitStatus != 0) {
        violation("P6", "the second run after the cut failed: exit status " +
                            std::to_string(second.exitStatus) + ", output:\n" + second.output);
    }
    ++tally.points;
    tally.broken += violations_ > violationsBefore ? 1 : 0;
    tally.startedOver += startedOver ? 1 : 0;
    ++recoveries_;
    recoveredFrom_ += kept;
    refetched_ += requestedBytes(server.requests(), c.build.size);
}

TEST_F(PowerCutTest, WhatWasReportedDurableSurvivesAndTheNextRunsFinish) {
    const std::vector<Case> cases{
        {.name = "segmented",
         .build = defaultBuild(),
         .loss = FileLoss::BytesAndSize,
         .spread = 2,
         .packed = 4},
        {.name = "single stream",
         .build = smallBuild(),
         .loss = FileLoss::BytesAndSize,
         .spread = 3,
         .packed = 4},
        {.name = "segmented, sizes kept",
         .build = defaultBuild(),
         .loss = FileLoss::BytesOnly,
         .spread = 2,
         .packed = 1},
        {.name = "single stream, sizes kept",
         .build = smallBuild(),
         .loss = FileLoss::BytesOnly,
         .spread = 3,
         .packed = 1},
    };
    std::map<std::string, Tally> tallies;
    forEachSeed([&](std::uint64_t, std::mt19937_64& random) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const auto server = startServer(c.build);
            // An undisturbed run on a fresh volume gives the operations a run makes.
            PowerCutFs& measured = freshVolume(c.loss);
            ASSERT_EQ(checkedRun(c.build).exitStatus, 0);
            const std::vector<std::string> operations = measured.operations();
            const std::size_t total = operations.size();
            const std::size_t publication = publicationOf(operations);
            ASSERT_GT(publication, 0U);
            tallies[c.name].operations = total;
            std::vector<std::size_t> cuts{kAfterTheEnd};
            for (unsigned i = 0; i < c.spread; ++i) {
                cuts.push_back(1 + random() % total);
            }
            for (unsigned i = 0; i < c.packed; ++i) {
                const std::size_t from = publication > kWindow ? publication - kWindow : 1;
                cuts.push_back(std::min(total, from + random() % (2 * kWindow + 1)));
            }
            for (const std::size_t cut : cuts) {
                SCOPED_TRACE("power cut before operation " +
                             (cut == kAfterTheEnd
                                  ? "after the end"
                                  : std::to_string(cut) + " of " + std::to_string(total) + " (" +
                                        operations[cut - 1] + ")"));
                cutAndRecover(c, *server, cut, tallies[c.name]);
            }
        }
    });
    for (const auto& [name, tally] : tallies) {
        std::printf(
            "POWER CUT|%s|operations=%zu|points=%u|broken=%u|told complete=%u|started over "
            "once=%u\n",
            name.c_str(), tally.operations, tally.points, tally.broken, tally.toldComplete,
            tally.startedOver);
    }
}

}  // namespace
}  // namespace quorvane::test

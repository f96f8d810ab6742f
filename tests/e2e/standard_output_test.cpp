// Standard output that a reader stops taking, closes or never had: the run goes on at its own
// pace and ends as it would have, status.txt holds its last record, and the line on standard
// error still comes out.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "sandbox/child_process.h"
#include "sandbox/sandbox_fixture.h"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;

class StandardOutputTest : public SandboxTest {};

TEST_F(StandardOutputTest, AReaderThatFallsAwayCostsRecordsNeverTheRun) {
    Script fail404;
    fail404.failFirst = 1000;
    fail404.failStatus = 404;
    struct Case {
        const char* name;
        const Build& build;
        StandardOutput output;
        Script script = {};
        int exitStatus = 0;
        std::string lastPhase = "complete";
        std::uint32_t lastCode = 0;
        std::string received = {};  // what the reader took
        std::string errorLine = {};
    };
    const std::vector<Case> cases{
        {.name = "a full pipe nobody reads, segmented",
         .build = defaultBuild(),
         .output = StandardOutput::FullAndNeverRead},
        {.name = "a full pipe nobody reads, single stream",
         .build = smallBuild(),
         .output = StandardOutput::FullAndNeverRead},
        {.name = "a full pipe nobody reads, the host answers 404",
         .build = smallBuild(),
         .output = StandardOutput::FullAndNeverRead,
         .script = fail404,
         .exitStatus = 3,
         .lastPhase = "error",
         .lastCode = 100404,
         .errorLine = "quorvane-fetch: the release host release.quorvane.test: it answered HTTP "
                      "status 404 (exit 3, code 100404)\n"},
        {.name = "a pipe closed after the first record",
         .build = defaultBuild(),
         .output = StandardOutput::FirstLineOnly,
         .received = "FAC_PROGRESS|connecting|0|33554432|0|1|0\n"},
        {.name = "no standard output at all",
         .build = defaultBuild(),
         .output = StandardOutput::Closed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        const auto server = startServer(c.build, c.script);
        ChildProcess child(fetchCommand(c.build), c.output);
        // A run at full speed takes well under a second; a run held by its output never ends.
        if (!child.waitFor(60s)) {
            ADD_FAILURE() << "the run is held by its standard output";
            continue;
        }
        EXPECT_EQ(child.wait(), c.exitStatus);
        EXPECT_EQ(child.output(), c.received);
        EXPECT_EQ(child.errorOutput(), c.errorLine);
        const std::vector<StatusRecord> last = parseRecords(readCacheFile(c.build, "status.txt"));
        ASSERT_EQ(last.size(), 1u);
        EXPECT_EQ(last[0].phase, c.lastPhase);
        EXPECT_EQ(last[0].code, c.lastCode);
        // Records meant for a missing standard output land in no file either.
        EXPECT_EQ(std::filesystem::file_size(hostFile(c.build, "download.lock")), 0u);
        if (c.exitStatus == 0) {
            EXPECT_EQ(sha256OfFile(hostFile(c.build, "payload.7z")), c.build.digest);
        }
    }
}

}  // namespace
}  // namespace quorvane::test

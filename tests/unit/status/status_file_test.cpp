/*
 * Checks the progress record in its two destinations, standard output and status.txt, and what
 * happens when the file cannot be replaced. Each test sets up progress_, calls the writer through
 * printedBy, then compares the captured text with the file read straight from the host. Tests that
 * depend on timing or on the rate freeze the clock and move it by hand, since the 250 ms limit and
 * the bytes per second both come from it.
 */
#include "status/status_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "cache/cache_layout.h"
#include "common/failure.h"
#include "platform/posix/machine.h"
#include "support/captured_output.h"
#include "support/failure_of.h"
#include "support/frozen_clock.h"
#include "support/held_by_child.h"
#include "support/test_machine.h"

namespace quorvane {
namespace {

class StatusFileTest : public test::MachineTest {
  protected:
    StatusFileTest() {
        ::mkdir(hostPath(L"C:\\cache").c_str(), 0700);
        // 32 MiB, the same total that printedBy passes to the writer and that the expected records
        // carry as their fourth field.
        useRelease(std::wstring(64, L'a'), 33554432);
    }

    std::string statusText() const { return read(hostPath(L"C:\\cache\\status.txt")); }

    // A file that cannot be opened reads as "", the same as an empty one.
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // What one call printed; the capture ends also when the call throws.
    std::string printedBy(std::string_view phase, std::uint32_t code, bool force) {
        struct Capture {
            explicit Capture(std::string& into) : printed(into) {
                testing::internal::CaptureStdout();
            }
            // Runs during unwinding too. A capture left open would make the next CaptureStdout
            // abort, as GoogleTest allows one at a time.
            ~Capture() { printed = test::endStdoutCapture(); }
            std::string& printed;
        };
        // Filled only when the capture is destroyed, so the inner block has to close before the
        // return.
        std::string printed;
        {
            const Capture capture{printed};
            writer_.write(progress_, 33554432, phase, code, force);
        }
        return printed;
    }

    RunProgress progress_;
    // Built before the constructor body creates the directory. GoogleTest makes a new fixture for
    // each test, so no test inherits this writer or its progress.
    StatusWriter writer_{cachePathsIn(L"C:\\cache")};
};

TEST_F(StatusFileTest, RecordHasTheFixedFormat) {
    EXPECT_EQ(formatStatusRecord("downloading", 1048576, 33554432, 524288, 1, 0),
              "FAC_PROGRESS|downloading|1048576|33554432|524288|1|0\n");
    // The extremes show the widths: three unsigned 64-bit numbers, a signed attempt and an
    // unsigned 32-bit code.
    EXPECT_EQ(
        formatStatusRecord("error", UINT64_MAX, UINT64_MAX, UINT64_MAX, INT32_MIN, UINT32_MAX),
        "FAC_PROGRESS|error|18446744073709551615|18446744073709551615|18446744073709551615|"
        "-2147483648|4294967295\n");
    // A phase longer than any fixed buffer still gives a whole record, never an empty one.
    const std::string longPhase(600, 'p');
    EXPECT_EQ(formatStatusRecord(longPhase, 1, 2, 3, 4, 5),
              "FAC_PROGRESS|" + longPhase + "|1|2|3|4|5\n");
}

TEST_F(StatusFileTest, PrintsThenReplacesTheFileWithExactlyOneRecord) {
    const test::FrozenClock frozen;
    progress_.restartAt(1048576);
    progress_.beginAttempt(2);
    const std::string printed = printedBy("retrying", 100503, true);
    EXPECT_EQ(printed, "FAC_PROGRESS|retrying|1048576|33554432|0|2|100503\n");
    EXPECT_EQ(statusText(), printed);
    printedBy("verifying", 0, true);
    // The earlier record is gone, not followed by this one; the attempt stays 2 because progress_
    // still holds it.
    EXPECT_EQ(statusText(), "FAC_PROGRESS|verifying|1048576|33554432|0|2|0\n");
    struct stat info {};
    EXPECT_NE(::stat(hostPath(L"C:\\cache\\status.tmp").c_str(), &info), 0) << "status.tmp is gone";
}

TEST_F(StatusFileTest, UnforcedRecordsComeAtMostEvery250Milliseconds) {
    const test::FrozenClock frozen;
    EXPECT_NE(printedBy("downloading", 0, false), "")
        << "the first unforced call of a process writes";
    EXPECT_EQ(printedBy("downloading", 0, false), "") << "within 250 ms nothing at all";
    const std::string before = statusText();
    // New progress does not lift the limit; only time or force does.
    progress_.advanceTo(5);
    EXPECT_EQ(printedBy("downloading", 0, false), "");
    EXPECT_EQ(statusText(), before);
    // 249 ms is still too early and 249 + 1 = 250 is enough, so the bound is inclusive.
    layer::advanceClock(249);
    EXPECT_EQ(printedBy("downloading", 0, false), "");
    layer::advanceClock(1);
    EXPECT_NE(printedBy("downloading", 0, false), "") << "250 ms after the last record";
    layer::advanceClock(10);
    EXPECT_NE(printedBy("connecting", 0, true), "") << "a forced call always writes";
}

// A window started at the bytes found on disk counts none of them as transferred, however long
// ago the run began; what arrives afterwards is counted from the start of the window.
TEST_F(StatusFileTest, AWindowStartedAtTheBytesOnDiskCountsOnlyWhatArrivesAfter) {
    const test::FrozenClock frozen;
    progress_.restartAt(0);  // the run began
    layer::advanceClock(1);
    progress_.restartAt(1048576);
    layer::advanceClock(1);
    EXPECT_EQ(printedBy("connecting", 0, true), "FAC_PROGRESS|connecting|1048576|33554432|0|0|0\n");
    progress_.advanceTo(1048576 + 65536);
    // The window opened at 1 ms and the clock now stands at 252, so the rate is 65536 * 1000 / 251
    // = 261099, rounded down. Counting from the start of the run would give 260063.
    layer::advanceClock(250);
    EXPECT_EQ(printedBy("downloading", 0, false),
              "FAC_PROGRESS|downloading|1114112|33554432|261099|0|0\n");
}

TEST_F(StatusFileTest, RefusesToReplaceALinkedStatusFile) {
    const std::string target = root() + "/elsewhere.txt";
    std::ofstream(target) << "keep";
    ASSERT_EQ(::symlink(target.c_str(), hostPath(L"C:\\cache\\status.txt").c_str()), 0);
    const std::optional<Failure> refused =
        test::failureOf([&] { printedBy("connecting", 0, true); });
    ASSERT_TRUE(refused) << "no failure";
    EXPECT_EQ(refused->kind, FailureKind::FileSystem);
    EXPECT_EQ(refused->code, ERROR_ACCESS_DENIED);
    EXPECT_EQ(read(target), "keep");
    struct stat info {};
    // lstat looks at the link itself, where stat would follow it to the target.
    ASSERT_EQ(::lstat(hostPath(L"C:\\cache\\status.txt").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
}

TEST_F(StatusFileTest, GivesUpWhenAReaderKeepsBlockingTheRename) {
    printedBy("connecting", 0, true);
    // A reader that does not share delete access, as a launcher might hold the file.
    test::HeldByChild reader(L"C:\\cache\\status.txt", GENERIC_READ, OPEN_EXISTING,
                             FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_TRUE(reader.opened());
    const std::optional<Failure> blocked =
        test::failureOf([&] { printedBy("downloading", 0, true); });
    EXPECT_TRUE(blocked) << "no failure";
    // Not an ASSERT above, so the reader is still ended and the file still checked when no failure
    // came.
    if (blocked) {
        EXPECT_EQ(blocked->kind, FailureKind::FileSystem);
        EXPECT_TRUE(blocked->code == ERROR_SHARING_VIOLATION ||
                    blocked->code == ERROR_ACCESS_DENIED)
            << blocked->code;
    }
    reader.end();
    // The blocked write left the earlier record whole, and the same writer succeeds once the
    // reader has gone.
    EXPECT_EQ(statusText(), "FAC_PROGRESS|connecting|0|33554432|0|0|0\n");
    printedBy("downloading", 0, true);
    EXPECT_EQ(statusText(), "FAC_PROGRESS|downloading|0|33554432|0|0|0\n");
}

}  // namespace
}  // namespace quorvane

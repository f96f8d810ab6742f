/*
 * Runs one child process against a cache directory, gathers what it printed, what a reader saw in
 * status.txt and how the tree under /var/lib changed, and holds all of it against a fixed set of
 * promises. Data flows from checkedRun through checkedCommandRun, which takes the before state,
 * runs the child and collects the results, into checkRun, which judges them. Broken promises are
 * counted and reported without ending the test, so one run can show several. The counters add up
 * over every seed of a test and are printed once in TearDown. recoveryRun sends a fault-free run
 * down the same path and compares the bytes requested with those the cache already held.
 */
#include "reliability/fault_matrix.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "reliability/status_watch.h"

namespace quorvane::test {

namespace fs = std::filesystem;

namespace {

// An unset and an empty variable both give the fallback; text that does not begin with a number
// reads as 0.
std::uint64_t environmentNumber(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

// Uses lstat, so a symbolic link counts with its own size, not that of the file it leads to. A
// missing file counts as 0.
std::uint64_t hostFileSize(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

bool contains(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// An empty text begins every string, so it matches as soon as `texts` has one entry, and never
// matches an empty list.
bool beginsOne(const std::vector<std::string>& texts, const std::string& text) {
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string& t) { return t.starts_with(text); });
}

// The directories a first run creates on the way to its cache directory.
std::vector<std::string> chainOf(const std::string& cacheDir) {
    std::vector<std::string> chain;
    // Includes the cache directory itself and stops before /var/lib: /var/lib/a/b gives
    // /var/lib/a/b, then /var/lib/a. The path must lie below /var/lib, because the parent of the
    // root is the root again and the loop would not end.
    for (fs::path path = cacheDir; path != "/var/lib"; path = path.parent_path()) {
        chain.push_back(path.string());
    }
    return chain;
}

}  // namespace

// A count of 1 with a first seed of 7 repeats seed 7 alone; a count of 3 from 10 gives 10, 11 and
// 12.
std::vector<std::uint64_t> seeds() {
    const std::uint64_t count = environmentNumber("QUORVANE_RELIABILITY_SEEDS", 2);
    const std::uint64_t first = environmentNumber("QUORVANE_RELIABILITY_FIRST_SEED", 1);
    std::vector<std::uint64_t> all;
    for (std::uint64_t i = 0; i < count; ++i) {
        all.push_back(first + i);
    }
    return all;
}

void ReliabilityTest::SetUp() {
    SandboxTest::SetUp();
    // Must be set before the test body runs, since forEachSeed mixes the name into its generator.
    row_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

void ReliabilityTest::TearDown() {
    if (!IsSkipped()) {
        std::ostringstream exitList;
        for (const auto& [status, count] : exits_) {
            // The stream position is 0 only before the first entry, so commas fall between
            // entries, as in "0:3,5:1".
            exitList << (exitList.tellp() > 0 ? "," : "") << status << ":" << count;
        }
        const std::string exits = exitList.str();
        std::printf(
            "RELIABILITY|%s|runs=%u|violations=%u|exits=%s|recoveries=%u|kept=%llu|"
            "refetched=%llu\n",
            row_.c_str(), runs_, violations_, exits.c_str(), recoveries_,
            static_cast<unsigned long long>(recoveredFrom_),
            static_cast<unsigned long long>(refetched_));
        std::fflush(stdout);
    }
    SandboxTest::TearDown();
}

void ReliabilityTest::freshMachine() {
    // The qualified call bypasses this class's own TearDown, which would print the figures in the
    // middle of the test.
    SandboxTest::TearDown();
    uncancel();
}

void ReliabilityTest::violation(const std::string& promise, const std::string& evidence) {
    ++violations_;
    // A non-fatal failure: the remaining checks and seeds still run, and HasFatalFailure in
    // forEachSeed does not react to it.
    ADD_FAILURE() << promise << " violated: " << evidence;
}

void ReliabilityTest::forEachSeed(
    const std::function<void(std::uint64_t seed, std::mt19937_64& random)>& body) {
    for (const std::uint64_t seed : seeds()) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        // The test name goes into the generator's seed so that different tests draw different
        // sequences from the same seed number.
        std::mt19937_64 random(seed * 1000003 + std::hash<std::string>{}(row_));
        freshMachine();
        body(seed, random);
        // A failed ASSERT inside `body` returns only from `body`, so the loop has to look for it
        // here to stop the remaining seeds.
        if (HasFatalFailure()) {
            return;
        }
    }
}

std::uint64_t ReliabilityTest::keptBytes(const Build& build) {
    const std::uint64_t part = hostFileSize(hostFile(build, "payload.part"));
    // A payload.part of full length counts as the whole payload even without a validator.
    if (part == build.size || fs::exists(hostFile(build, "payload.7z"))) {
        return build.size;
    }
    std::uint64_t kept = 0;
    // Partial bytes count only beside a non-empty validator record; the single stream and the
    // segments each have their own.
    if (!readCacheFile(build, "validator.txt").empty()) {
        kept += part;
    }
    if (!readCacheFile(build, "segments.validator.txt").empty()) {
        for (int i = 0; i < 4; ++i) {
            kept += hostFileSize(hostFile(build, "segment-" + std::to_string(i) + ".part"));
        }
    }
    // Both kinds of partial file may be present together: with a size of 100, 40 bytes in
    // payload.part and 80 in segments count as 100, not 120.
    return std::min(kept, build.size);
}

RunResult ReliabilityTest::checkedRun(const Build& build, const Expect& expect,
                                      const std::function<void(ChildProcess&)>& during) {
    return checkedCommandRun(build, fetchCommand(build), expect, during);
}

RunResult ReliabilityTest::checkedCommandRun(const Build& build,
                                             const std::vector<std::string>& command,
                                             const Expect& expect,
                                             const std::function<void(ChildProcess&)>& during) {
    // The status and the outside tree must be read before the child starts, or its own changes
    // would pass as the earlier state.
    const std::string statusBefore = readCacheFile(build, "status.txt");
    const auto outsideBefore = snapshotTree("/var/lib", cacheDirHost(build));
    StatusWatch watch(cacheDirWindows(build) + "\\status.txt");
    RunResult run;
    {
        ChildProcess child(command);
        if (during) {
            during(child);
        }
        run.exitStatus = child.wait();
        run.output = child.output();
    }
    // Stopped only after the child has ended, so that the reader covers the whole run.
    const std::set<std::string> seen = watch.stop();
    ++runs_;
    ++exits_[run.exitStatus];
    checkRun(build, expect, run, statusBefore, seen, outsideBefore);
    return run;
}

// Expects `exitStatus` and `output` to be filled in and `lines` to be empty; it appends the
// printed records to `lines`, which callers read afterwards.
void ReliabilityTest::checkRun(const Build& build, const Expect& expect, RunResult& run,
                               const std::string& statusBefore, const std::set<std::string>& seen,
                               const std::map<std::string, EntryState>& outsideBefore) {
    // Taken from the exit status, 128 + 9 = 137, so a run that finished before the signal arrived
    // is held to the full rules.
    const bool killed = run.exitStatus == 128 + SIGKILL;
    const std::string trace =
        "exit status " + std::to_string(run.exitStatus) + ", output:\n" + run.output;
    std::size_t start = 0;
    // Each line keeps its newline, because it is later compared with the whole content of
    // status.txt. For "a\nb" the loop stores "a\n" and leaves `start` at 2 of 3, which marks "b"
    // as an unfinished record.
    for (std::size_t end; (end = run.output.find('\n', start)) != std::string::npos;
         start = end + 1) {
        const std::string line = run.output.substr(start, end + 1 - start);
        if (!wholeRecord(line)) {
            violation("P3", "printed a line that is not a record: " + line);
        }
        run.lines.push_back(line);
    }
    if (start != run.output.size() && !killed) {
        violation("P3", "output ends inside a record: " + trace);
    }

    // P1: a payload under its final name is the genuine one, complete.
    const std::string archive = hostFile(build, "payload.7z");
    struct stat info {};
    // lstat looks at the name itself, so a link to a genuine payload still fails. The digest is
    // computed only once type, link count and size are right.
    if (::lstat(archive.c_str(), &info) == 0) {
        if (!S_ISREG(info.st_mode) || info.st_nlink != 1 ||
            static_cast<std::uint64_t>(info.st_size) != build.size ||
            sha256OfFile(archive) != build.digest) {
            violation("P1", std::string("payload.7z is not the verified payload: ") +
                                (S_ISLNK(info.st_mode) ? "a symbolic link" : "a file") + " of " +
                                std::to_string(info.st_size) + " bytes with " +
                                std::to_string(info.st_nlink) + " link(s); " + trace);
        }
    } else if (run.exitStatus == 0) {
        violation("P1", "exit status 0 without payload.7z; " + trace);
    }

    // The outcome and the terminal record agree.
    if (!killed) {
        const std::string last = run.lines.empty() ? "" : run.lines.back();
        const bool complete = last.rfind("FAC_PROGRESS|complete|", 0) == 0;
        const bool terminal = complete || last.rfind("FAC_PROGRESS|error|", 0) == 0 ||
                              last.rfind("FAC_PROGRESS|cancelled|", 0) == 0;
        // Exit status 0 and a "complete" record must come together. A failing run may print
        // nothing at all, but if it prints, its last record must be a terminal one.
        if ((run.exitStatus == 0) != complete || (!run.lines.empty() && !terminal)) {
            violation("P3", "the last record does not match the exit status; " + trace);
        }
    }

    // P3: the file holds one whole record, the run's latest one, and a reader never saw less.
    // Standard output is written by a thread of its own: a killed run may die with records
    // still queued for it, so status.txt may then hold a whole record that never reached us.
    const std::string status = readCacheFile(build, "status.txt");
    std::vector<std::string> allowed = run.lines;
    // A run that ends before its first status write leaves the previous run's record in place,
    // which is legitimate.
    allowed.push_back(statusBefore);
    const auto thisRunsRecord = [&](const std::string& record) {
        return contains(allowed, record) || (killed && wholeRecord(record));
    };
    if (beginsOne(expect.planted, status)) {
        // The attacker's file under the name, not the program's record.
    } else if (!status.empty() || !statusBefore.empty()) {
        // Reached unless the file was empty or missing both before and after the run. The record
        // must be one this run printed or found; the stricter demand that it be the very last one
        // is dropped for killed runs, lagging status, planted links and runs without output.
        if (!wholeRecord(status)) {
            violation("P3", "status.txt holds \"" + status + "\"");
        } else if (!thisRunsRecord(status)) {
            violation("P3", "status.txt holds a record this run did not print: " + status);
        } else if (!killed && !expect.statusMayLag && !expect.linksPlanted && !run.lines.empty() &&
                   status != run.lines.back()) {
            violation("P3", "status.txt is not the last record: " + status + "; " + trace);
        }
    }
    for (const std::string& content : seen) {
        if ((!wholeRecord(content) || !thisRunsRecord(content)) &&
            !beginsOne(expect.planted, content)) {
            violation("P3", "a reader saw \"" + content + "\" in status.txt");
        }
    }

    // P5: the program's own files are plain single-link files, and nothing outside changed.
    if (!expect.linksPlanted) {
        // With an error code, a cache directory that was never created yields no entries instead
        // of an exception.
        std::error_code error;
        for (const fs::directory_entry& entry :
             fs::directory_iterator(cacheDirHost(build), error)) {
            struct stat entryInfo {};
            const std::string path = entry.path().string();
            if (::lstat(path.c_str(), &entryInfo) != 0 || !S_ISREG(entryInfo.st_mode) ||
                entryInfo.st_nlink != 1) {
                violation("P5", "cache entry is not a plain single-link file: " + path);
            }
        }
    }
    // Applies to runs with planted links as well. The chain is passed along because a first run
    // has to create those directories, which would otherwise show up as changes.
    for (const std::string& change :
         treeChanges(outsideBefore, snapshotTree("/var/lib", cacheDirHost(build)),
                     chainOf(cacheDirHost(build)))) {
        violation("P5", "outside the cache directory, " + change);
    }
}

void ReliabilityTest::recoveryRun(const Build& build, ReleaseServer& server, bool resumable) {
    // Measured before the run, which goes on to change the cache files.
    const std::uint64_t kept = keptBytes(build);
    server.setScript({});
    // Clears earlier requests so that `sent` counts this run alone.
    server.clearRequests();
    const RunResult run = checkedRun(build);
    const std::uint64_t sent = requestedBytes(server.requests(), build.size);
    ++recoveries_;
    refetched_ += sent;
    recoveredFrom_ += kept;
    // With a size of 100 and 30 bytes kept, requesting 70 passes and requesting 100 is a
    // violation. With nothing kept, a full download is accepted.
    if (run.exitStatus != 0) {
        violation("P6", "the run after the fault failed: exit status " +
                            std::to_string(run.exitStatus) + ", output:\n" + run.output);
    } else if (resumable && kept > 0 && sent >= build.size) {
        violation("P6", std::to_string(kept) + " bytes were kept, yet " + std::to_string(sent) +
                            " bytes were fetched again");
    }
}

}  // namespace quorvane::test

/*
 * Prepares a sandboxed machine for tests that run the built executables, and reads back what a run
 * printed or left on disk. SetUp checks for the sandbox, installs the test CA, deletes the cache
 * tree and creates the cancel event, in that order; fetchCommand then passes that event's name to
 * the program. The cache directory is spelled twice, as a host path for the test's own file access
 * and as a C: path for the program's arguments, and both must name the same place. Builds,
 * payloads and the CA bundle are made once per process and shared by its tests.
 */
#include "sandbox/sandbox_fixture.h"

#include <linux/magic.h>
#include <openssl/evp.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "common/release_descriptor.h"
#include "payload/payload_generator.h"
#include "platform/posix/base/text.h"

namespace quorvane::test {

namespace fs = std::filesystem;

namespace {

const std::string kProgramDataHost = "/var/lib";

// Inside the sandbox /var/lib is a tmpfs of its own; the host's is never one, so a test that
// finds anything else there is not in the sandbox and must not touch it.
bool insideSandbox() {
    // A statfs that fails counts as outside, so a doubtful machine is skipped rather than changed.
    // The variable tested here is the one trustTestCa opens without a check of its own.
    struct statfs info {};
    return std::getenv("QUORVANE_SANDBOX_CA_BUNDLE") != nullptr &&
           ::statfs(kProgramDataHost.c_str(), &info) == 0 && info.f_type == TMPFS_MAGIC;
}

}  // namespace

std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The sandbox leaves an empty bundle for us; only our CA is trusted inside.
void trustTestCa() {
    // The static's initializer does the writing, so later calls in the same process return without
    // touching the bundle. The environment variable must be set before the first call.
    static const bool written = [] {
        std::ofstream(std::getenv("QUORVANE_SANDBOX_CA_BUNDLE"), std::ios::binary | std::ios::trunc)
            << readWholeFile(TestCa::instance().caFile());
        return true;
    }();
    (void)written;
}

const std::vector<std::byte>& Build::payload() const {
    // The first call generates both payloads, whichever build asks. The choice between them goes
    // by size alone, so the two builds must keep different sizes.
    static std::vector<std::byte> large = makePayload(defaultBuild().size);
    static std::vector<std::byte> small = makePayload(smallBuild().size);
    return size == defaultBuild().size ? large : small;
}

const Build& defaultBuild() {
    // Taken from the process-wide descriptor at the first call; a later change to the descriptor
    // does not reach this build.
    static const Build build{"segmented", QUORVANE_FETCH_EXE, descriptor().expectedSize,
                             layer::toUtf8(descriptor().expectedDigest),
                             layer::toUtf8(descriptor().releasePath)};
    return build;
}

const Build& smallBuild() {
    static const Build build{"single stream", QUORVANE_FETCH_SMALL_EXE, QUORVANE_SMALL_SIZE,
                             QUORVANE_SMALL_SHA256, QUORVANE_SMALL_RELEASE_PATH};
    return build;
}

std::vector<StatusRecord> parseRecords(const std::string& output) {
    std::vector<StatusRecord> records;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        // A bad line is a non-fatal failure: parsing goes on, so the caller still gets the records
        // after it.
        if (const std::optional<StatusRecord> record = parseStatusRecord(line)) {
            records.push_back(*record);
        } else {
            ADD_FAILURE() << "not a status record: " << line;
        }
    }
    return records;
}

std::vector<std::string> phaseSequence(const std::vector<StatusRecord>& records) {
    std::vector<std::string> phases;
    for (const StatusRecord& record : records) {
        // Only neighbours collapse: downloading, downloading, verifying, downloading gives
        // downloading, verifying, downloading. A repeat of another phase stays in the list, where
        // a comparison will show it.
        const bool repeats = !phases.empty() && phases.back() == record.phase &&
                             (record.phase == "downloading" || record.phase == "verifying");
        if (!repeats) {
            phases.push_back(record.phase);
        }
    }
    return phases;
}

bool reached(const std::string& output, const std::string& phase, std::uint64_t bytes) {
    // The closing bar keeps a phase from matching a longer name that starts the same way.
    const std::string prefix = "FAC_PROGRESS|" + phase + "|";
    for (std::size_t at = output.find(prefix); at != std::string::npos;
         at = output.find(prefix, at + 1)) {
        // The program may still be writing its last line. Without the newline test, a record
        // broken off before its number would read as 0 and satisfy a `bytes` of 0.
        if (output.find('\n', at) != std::string::npos &&
            std::strtoull(output.c_str() + at + prefix.size(), nullptr, 10) >= bytes) {
            return true;
        }
    }
    return false;
}

std::uint64_t requestedBytes(const std::vector<RecordedRequest>& requests, std::uint64_t total) {
    std::uint64_t bytes = 0;
    for (const RecordedRequest& request : requests) {
        const std::string range = request.header("Range");
        unsigned long long first = 0, last = 0;
        if (range.empty()) {
            bytes += total;
        } else if (std::sscanf(range.c_str(), "bytes=%llu-%llu", &first, &last) == 2) {
            // Both ends are inclusive: bytes=100-199 counts 199 - 100 + 1 = 100. An open range
            // yields one conversion in this scan and falls through to the next, where bytes=900-
            // of 1000 counts 100.
            bytes += last - first + 1;
        } else if (std::sscanf(range.c_str(), "bytes=%llu-", &first) == 1) {
            bytes += total - first;
        } else {
            ADD_FAILURE() << "unexpected range: " << range;
        }
    }
    return bytes;
}

void SandboxTest::SetUp() {
    // Skipping returns from SetUp before anything is deleted. GoogleTest still calls TearDown
    // afterwards, which is why that repeats the check before its own delete.
    if (!insideSandbox()) {
        GTEST_SKIP() << "runs only inside tests/sandbox/sandbox.sh";
    }
    trustTestCa();
    fs::remove_all(kProgramDataHost + "/Quorvane");
    std::random_device random;
    char digits[17];
    // Two 32-bit values of eight digits each, plus the terminator, fill the 17 characters. The
    // random name keeps one test's event apart from another's.
    std::snprintf(digits, sizeof digits, "%08x%08x", random(), random());
    eventName_ = std::string("Local\\QuorvaneDownloadCancel-") + digits;
    // Manual reset and not signalled at first: once cancel has set it, it stays set for each
    // waiter until uncancel.
    event_.reset(::CreateEventW(nullptr, TRUE, FALSE, layer::fromUtf8(eventName_).c_str()));
    ASSERT_TRUE(event_.valid());
}

void SandboxTest::TearDown() {
    if (insideSandbox()) {
        fs::remove_all(kProgramDataHost + "/Quorvane");
    }
}

std::string SandboxTest::cacheDirHost(const Build& build) {
    return kProgramDataHost + "/Quorvane/InstallerCache/" + build.digest;
}

std::string SandboxTest::cacheDirWindows(const Build& build) {
    return "C:\\var\\lib\\Quorvane\\InstallerCache\\" + build.digest;
}

std::string SandboxTest::hostFile(const Build& build, const std::string& name) {
    return cacheDirHost(build) + "/" + name;
}

std::vector<std::string> SandboxTest::cacheFiles(const Build& build) {
    std::vector<std::string> names;
    std::error_code error;
    // With the error code, a missing directory gives an empty list instead of an exception.
    // Directory order is unspecified, hence the sort below.
    for (const fs::directory_entry& entry : fs::directory_iterator(cacheDirHost(build), error)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

void SandboxTest::writeCacheFile(const Build& build, const std::string& name,
                                 const std::vector<std::byte>& bytes) {
    // Lets a test seed the cache before the program has ever run and created the directory.
    fs::create_directories(cacheDirHost(build));
    std::ofstream(hostFile(build, name), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

std::string SandboxTest::readCacheFile(const Build& build, const std::string& name) {
    return readWholeFile(hostFile(build, name));
}

std::string SandboxTest::sha256OfFile(const std::string& path) {
    const std::string bytes = readWholeFile(path);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        char pair[3];
        // Two digits per byte, so 10 becomes "0a" and the whole digest has 64 lower-case
        // characters.
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        text += pair;
    }
    return text;
}

std::unique_ptr<ReleaseServer> SandboxTest::startServer(const Build& build, const Script& script,
                                                        std::vector<std::byte> served) {
    ReleaseServer::Options options;
    options.path = build.path;
    // An empty `served` means the genuine payload, so an empty entity cannot be served through
    // this function.
    options.payload = served.empty() ? build.payload() : std::move(served);
    // A fixed port: the server of an earlier call must be destroyed before the next one can bind.
    options.port = 443;
    auto server = std::make_unique<ReleaseServer>(std::move(options));
    server->setScript(script);
    return server;
}

std::vector<std::string> SandboxTest::fetchCommand(const Build& build) const {
    // Needs SetUp to have run, as the event name is made there. The status file lies inside the
    // cache directory, so it appears among cacheFiles too.
    return {build.exe,
            "--cache-dir",
            cacheDirWindows(build),
            "--status",
            cacheDirWindows(build) + "\\status.txt",
            "--cancel-event",
            eventName_};
}

std::vector<std::string> SandboxTest::cleanupCommand(const Build& build) {
    return {build.exe, "--cleanup", cacheDirWindows(build)};
}

void SandboxTest::cancel() {
    ASSERT_TRUE(::SetEvent(event_.get()));
}

void SandboxTest::uncancel() {
    ASSERT_TRUE(::ResetEvent(event_.get()));
}

}  // namespace quorvane::test

#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/setup_interface.h"
#include "platform/unique_handle.h"
#include "support/release_server.h"

namespace quorvane::test {

// One build of the program: its executable and the payload it was built for.
struct Build {
    std::string name;
    std::string exe;
    std::uint64_t size;
    std::string digest;
    std::string path;  // the release path it asks for, as the build's settings spell it
    const std::vector<std::byte>& payload() const;  // the genuine payload, made once
};
const Build& defaultBuild();  // 32 MiB: the segmented engine
const Build& smallBuild();    // 3 MiB: always the single stream

// The records of an output, in order; a line that is not a record fails the test.
std::vector<StatusRecord> parseRecords(const std::string& output);
// The phases in order, with repeats of "downloading" and "verifying" collapsed.
std::vector<std::string> phaseSequence(const std::vector<StatusRecord>& records);

// Whether the complete lines of a running program's output hold a record of `phase` with at
// least `bytes` done.
bool reached(const std::string& output, const std::string& phase, std::uint64_t bytes = 0);

// The bytes of the host file at `path`; empty when it cannot be read.
std::string readWholeFile(const std::string& path);

// Writes the test CA into the sandbox's trust store, once. Every sandboxed test does it in its
// set-up; Wine's driver does it before Wine starts, whose certificate store is read early.
void trustTestCa();

// Payload bytes the server sent for the recorded requests: the ranges asked for, or the whole
// entity for a request without one.
std::uint64_t requestedBytes(const std::vector<RecordedRequest>& requests, std::uint64_t total);

// Runs only inside tests/sandbox/sandbox.sh, where /var/lib is a private tmpfs, the release host
// is 127.0.0.1 and the CA bundle is ours: each test starts from a machine without a cache.
class SandboxTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    static std::string cacheDirHost(const Build& build);
    static std::string cacheDirWindows(const Build& build);
    static std::string hostFile(const Build& build, const std::string& name);
    // The names in the cache directory, sorted.
    static std::vector<std::string> cacheFiles(const Build& build);
    static void writeCacheFile(const Build& build, const std::string& name,
                               const std::vector<std::byte>& bytes);
    static std::string readCacheFile(const Build& build, const std::string& name);
    static std::string sha256OfFile(const std::string& path);

    // The release server on 127.0.0.1:443 serving, at the build's release path, `served` or
    // when that is empty the genuine payload.
    static std::unique_ptr<ReleaseServer> startServer(const Build& build, const Script& script = {},
                                                      std::vector<std::byte> served = {});
    // A script slow enough that a transfer is still running when the test acts on it.
    static Script slow(std::uint64_t bytesPerSecond) {
        Script script;
        script.rateBytesPerSecond = bytesPerSecond;
        return script;
    }
    // The download command line for the build, with a cancel event this test created.
    std::vector<std::string> fetchCommand(const Build& build) const;
    static std::vector<std::string> cleanupCommand(const Build& build);
    void cancel();    // signals the cancel event of fetchCommand
    void uncancel();  // resets it, for the next run

  private:
    std::string eventName_;
    EventHandle event_;
};

}  // namespace quorvane::test

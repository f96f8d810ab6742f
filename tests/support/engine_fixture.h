#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/failure.h"
#include "download/download_job.h"
#include "payload/payload_generator.h"
#include "support/failure_of.h"
#include "support/release_server.h"
#include "support/test_machine.h"

namespace quorvane::test {

// A simulated machine whose release host is a test release server on loopback, serving a
// payload of the size the test chooses, and a cache directory that exists with its paths in the
// run context (as the run leaves them after the cache layout). The descriptor describes that
// payload. Status records go to the captured standard output.
class EngineTest : public MachineTest {
  protected:
    // Starts serving a payload of `size` bytes (demo seed); the alternate entity has the same
    // length and other bytes.
    void serve(std::uint64_t size, std::uint64_t seed = kDemoSeed);

    // What the run hands the engines: the process-wide descriptor, the cache paths, the
    // context's progress and the fixture's status writer.
    DownloadJob job();

    ReleaseServer& server() { return *server_; }
    const std::vector<std::byte>& payload() const { return payload_; }

    // Host path of a file in the cache directory.
    std::string cacheFile(const std::wstring& name) const;
    std::string readCacheFile(const std::wstring& name) const;  // empty when absent
    void writeCacheFile(const std::wstring& name, const std::string& bytes) const;
    bool cacheFileExists(const std::wstring& name) const;

    // Runs `action` on a thread of its own once any of the cache files `names` holds bytes, so
    // that a test interrupts a transfer in the middle however slowly the machine runs. Gives up
    // (without running it) after 30 s. Join the thread.
    std::thread onceBytesArrive(std::vector<std::wstring> names,
                                std::function<void()> action) const;

  private:
    std::unique_ptr<ReleaseServer> server_;
    std::optional<StatusWriter> status_;
    std::vector<std::byte> payload_;
};

// The length and a digest prefix of `bytes`, so that payload comparisons print readably.
std::string fingerprint(const std::string& bytes);

}  // namespace quorvane::test

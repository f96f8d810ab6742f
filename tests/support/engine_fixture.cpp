/*
 * Connects an engine under test to a local release server. serve makes the payload, describes it
 * in the process-wide descriptor, starts the server, redirects the release host to it and creates
 * the cache directory, so it has to run before job or the cache file helpers. job bundles the
 * resulting state for the engine, while the helpers reach the same cache files through their host
 * paths.
 */
#include "support/engine_fixture.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cache/cache_layout.h"
#include "common/download_context.h"
#include "common/release_descriptor.h"
#include "payload/payload_generator.h"
#include "support/sha256.h"

namespace quorvane::test {

void EngineTest::serve(std::uint64_t size, std::uint64_t seed) {
    payload_ = makePayload(size, seed);
    // The descriptor gets the digest and size of exactly the bytes served, so an undamaged
    // download verifies.
    useRelease(sha256Hex(payload_), size);

    ReleaseServer::Options options;
    const std::wstring& path = descriptor().releasePath;
    // Narrows character by character, which is right only for ASCII paths; the host name below is
    // treated the same way.
    options.path.assign(path.begin(), path.end());
    options.payload = payload_;
    options.alternatePayload = makePayload(size, seed + 1);
    server_ = std::make_unique<ReleaseServer>(std::move(options));

    layer::Machine changed = settings();
    changed.trustAnchors = TestCa::instance().caFile();
    const std::wstring& host = descriptor().releaseHost;
    // Connections to the release host on port 443 go to the loopback server instead. Its port is
    // read here, so the server must already be listening.
    changed.connectOverrides.push_back(layer::ConnectOverride{std::string(host.begin(), host.end()),
                                                              443, "127.0.0.1", server_->port()});
    configure(changed);

    DownloadContext& ctx = context();
    ctx.paths = cachePathsIn(cacheDir());
    std::filesystem::create_directories(hostPath(ctx.paths.cacheDir));
    // Built from the cache paths, so it has to follow their assignment above.
    status_.emplace(ctx.paths);
}

DownloadJob EngineTest::job() {
    DownloadContext& ctx = context();
    return DownloadJob{descriptor(), ctx.paths, ctx.progress, *status_};
}

std::thread EngineTest::onceBytesArrive(std::vector<std::wstring> names,
                                        std::function<void()> action) const {
    std::vector<std::string> paths;
    for (const std::wstring& name : names) {
        // Paths are resolved on the calling thread; the new thread then works on its own copies
        // and does not touch the fixture or the context.
        paths.push_back(cacheFile(name));
    }
    return std::thread([paths = std::move(paths), action = std::move(action)] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            for (const std::string& path : paths) {
                struct stat info {};
                // A file that exists but is still empty does not count. The first file with bytes
                // triggers the action, and the thread ends after that one call.
                if (::stat(path.c_str(), &info) == 0 && info.st_size > 0) {
                    action();
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
}

std::string EngineTest::cacheFile(const std::wstring& name) const {
    return hostPath(context().paths.cacheDir + L"\\" + name);
}

std::string EngineTest::readCacheFile(const std::wstring& name) const {
    std::ifstream in(cacheFile(name), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void EngineTest::writeCacheFile(const std::wstring& name, const std::string& bytes) const {
    std::ofstream(cacheFile(name), std::ios::binary | std::ios::trunc) << bytes;
}

bool EngineTest::cacheFileExists(const std::wstring& name) const {
    struct stat info {};
    // lstat does not follow links, so a symbolic link counts as existing even when its target is
    // missing.
    return ::lstat(cacheFile(name).c_str(), &info) == 0;
}

std::string fingerprint(const std::string& bytes) {
    const std::wstring digest = sha256Hex(std::as_bytes(std::span(bytes.data(), bytes.size())));
    // Sixteen hexadecimal digits, the first eight bytes of the digest.
    return std::to_string(bytes.size()) + " bytes, sha256 " +
           std::string(digest.begin(), digest.begin() + 16);
}

}  // namespace quorvane::test

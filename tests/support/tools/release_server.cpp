// release-server [OPTION...]: the test release server on its own, for end-to-end tests and the
// demo. Serves until SIGTERM or SIGINT; prints "listening on PORT" once it accepts connections.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/build_settings.h"
#include "common/release_descriptor.h"
#include "payload/payload_generator.h"
#include "support/release_server.h"

namespace {

using quorvane::test::EtagMode;
using quorvane::test::ReleaseServer;
using quorvane::test::Script;

// Builds a release server from command-line options and keeps it running until a signal stops it.
// parse gathers everything into one Settings value, which main then uses in a fixed order: log
// file, payload, CA copy, signal mask, server. The helpers report a bad value by throwing, and
// main turns that into the usage text and exit status 2. A failure to open the log, write the CA
// file or run the server ends with status 1, and a stop signal with 0.
constexpr const char* kUsage = R"(usage: release-server [OPTION...]
  --address A              listening IPv4 address (127.0.0.1)
  --port N                 listening port (0: an ephemeral one)
  --host NAME              certificate host name (the build's release host)
  --certificate-host NAME  serve a certificate for NAME instead (host-name mismatch)
  --untrusted              serve a certificate from a CA nobody trusts
  --path P                 served path (the build's release path)
  --size N                 payload size (the build's payload size)
  --seed S                 payload seed (the demo seed)
  --alternate-seed S       seed of the changed entity (the payload seed + 1)
  --write-ca FILE          write the test CA certificate (PEM) to FILE
  --log FILE               log one line per request to FILE (standard error)
scripted behaviour:
  --etag strong|weak|none  --no-last-modified  --fail-first N  --fail-status S
  --ignore-ranges  --ignore-if-range  --answer-416  --content-range V  --content-length V
  --second-content-range V  --second-content-length V (a second line after the right one)
  --repeat-length-and-range (the right Content-Length and Content-Range, twice each)
  --omit-content-length  --gzip  --cut-body-after N  --stall-after N  --rate BYTES
  --change-entity-after N  --redirect URL  --redirect-status S  --tls13-only  --plain-http
)";

std::string narrow(const std::wstring& text) {
    return std::string(text.begin(), text.end());  // the build settings are ASCII
}

struct Settings {
    ReleaseServer::Options options;
    Script script;
    std::uint64_t size = quorvane::kBuildSettings.expectedSize;
    std::uint64_t seed = quorvane::test::kDemoSeed;
    // Stays empty unless --alternate-seed is given, so main can derive the default from the final
    // seed whatever the order of the options.
    std::optional<std::uint64_t> alternateSeed;
    std::string caOutput;
    std::string logFile;
};

// Base 0 lets the prefix choose the radix: "16" and "0x10" both give 16, while "010" gives 8. Text
// without digits or too large for the type makes stoull itself throw, which main catches like the
// exception below.
std::uint64_t number(const std::string& text) {
    std::size_t used = 0;
    const std::uint64_t value = std::stoull(text, &used, 0);
    // stoull stops quietly at the first character it cannot use: for "12k" it returns 12 with used
    // at 2, while the text has 3 characters, so the argument is refused.
    if (used != text.size()) {
        throw std::invalid_argument(text);
    }
    return value;
}

// The match is exact and case-sensitive; an unknown word is thrown as the exception's message, so
// main can print it.
EtagMode etagMode(const std::string& text) {
    static const std::map<std::string, EtagMode> modes{
        {"strong", EtagMode::Strong}, {"weak", EtagMode::Weak}, {"none", EtagMode::None}};
    const auto found = modes.find(text);
    if (found == modes.end()) {
        throw std::invalid_argument(text);
    }
    return found->second;
}

// Starts from the build's own host and path, then applies the arguments from left to right, so a
// repeated option keeps its last value. Throws on the first argument it cannot use.
Settings parse(int argc, char** argv) {
    Settings s;
    s.options.hostName = narrow(quorvane::descriptor().releaseHost);
    s.options.path = narrow(quorvane::descriptor().releasePath);
    Script& script = s.script;
    // The handlers of both tables capture the local s and script by reference; they are run only
    // inside this function, while those still exist.
    const std::map<std::string_view, std::function<void()>> flags{
        {"--untrusted", [&] { s.options.untrustedCertificate = true; }},
        {"--no-last-modified", [&] { script.lastModified = false; }},
        {"--ignore-ranges", [&] { script.ignoreRanges = true; }},
        {"--ignore-if-range", [&] { script.ignoreIfRange = true; }},
        {"--answer-416", [&] { script.answer416 = true; }},
        {"--omit-content-length", [&] { script.omitContentLength = true; }},
        {"--gzip", [&] { script.gzipEncoding = true; }},
        {"--tls13-only", [&] { script.tls13Only = true; }},
        {"--repeat-length-and-range", [&] { script.repeatLengthAndRange = true; }},
        {"--plain-http", [&] { script.plainHttp = true; }},
    };
    const std::map<std::string_view, std::function<void(const std::string&)>> valued{
        {"--address", [&](const std::string& v) { s.options.address = v; }},
        {"--port",
         [&](const std::string& v) { s.options.port = static_cast<unsigned>(number(v)); }},
        {"--host", [&](const std::string& v) { s.options.hostName = v; }},
        {"--certificate-host", [&](const std::string& v) { s.options.certificateHostName = v; }},
        {"--path", [&](const std::string& v) { s.options.path = v; }},
        {"--size", [&](const std::string& v) { s.size = number(v); }},
        {"--seed", [&](const std::string& v) { s.seed = number(v); }},
        {"--alternate-seed", [&](const std::string& v) { s.alternateSeed = number(v); }},
        {"--write-ca", [&](const std::string& v) { s.caOutput = v; }},
        {"--log", [&](const std::string& v) { s.logFile = v; }},
        {"--etag", [&](const std::string& v) { script.etag = etagMode(v); }},
        {"--fail-first",
         [&](const std::string& v) { script.failFirst = static_cast<unsigned>(number(v)); }},
        {"--fail-status",
         [&](const std::string& v) { script.failStatus = static_cast<unsigned>(number(v)); }},
        {"--content-range", [&](const std::string& v) { script.contentRangeOverride = v; }},
        {"--content-length", [&](const std::string& v) { script.contentLengthOverride = v; }},
        {"--second-content-range", [&](const std::string& v) { script.secondContentRange = v; }},
        {"--second-content-length", [&](const std::string& v) { script.secondContentLength = v; }},
        {"--cut-body-after",
         [&](const std::string& v) { script.cutBodyAfter = static_cast<std::int64_t>(number(v)); }},
        {"--stall-after",
         [&](const std::string& v) { script.stallAfter = static_cast<std::int64_t>(number(v)); }},
        {"--rate", [&](const std::string& v) { script.rateBytesPerSecond = number(v); }},
        {"--change-entity-after",
         [&](const std::string& v) {
             script.changeEntityAfter = static_cast<unsigned>(number(v));
         }},
        {"--redirect", [&](const std::string& v) { script.redirectTo = v; }},
        {"--redirect-status",
         [&](const std::string& v) { script.redirectStatus = static_cast<unsigned>(number(v)); }},
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (const auto flag = flags.find(arg); flag != flags.end()) {
            // An option that needs a value but comes last fails the i + 1 test and falls through
            // to the throw, which names the option itself.
            flag->second();
        } else if (const auto option = valued.find(arg); option != valued.end() && i + 1 < argc) {
            // The increment consumes the value, so the loop doesn't read it as an option. The
            // value is taken as it stands, even with leading dashes: "--path --gzip" sets the path
            // to "--gzip".
            option->second(argv[++i]);
        } else {
            throw std::invalid_argument(std::string(arg));
        }
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    try {
        settings = parse(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "release-server: bad argument %s\n%s", e.what(), kUsage);
        return 2;
    }

    // Declared outside the try block that holds the server, so the file is closed only after the
    // server has been destroyed; the request log callback writes through a raw pointer to it.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> logFile(nullptr, std::fclose);
    if (!settings.logFile.empty()) {
        // Append mode keeps the lines of earlier runs.
        logFile.reset(std::fopen(settings.logFile.c_str(), "a"));
        if (logFile == nullptr) {
            std::perror(settings.logFile.c_str());
            return 1;
        }
    }
    // stderr is used without being owned, so the fclose deleter never touches it.
    std::FILE* log = logFile != nullptr ? logFile.get() : stderr;
    settings.options.requestLog = [log](const std::string& line) {
        std::fprintf(log, "%s\n", line.c_str());
        // Flushed per line, so a script can read a request's entry while the server is still
        // running.
        std::fflush(log);
    };

    settings.options.payload = quorvane::test::makePayload(settings.size, settings.seed);
    // The second payload is made only when an entity change is scripted. With --seed 7 and no
    // --alternate-seed it has the same size but seed 8.
    if (settings.script.changeEntityAfter > 0) {
        settings.options.alternatePayload = quorvane::test::makePayload(
            settings.size, settings.alternateSeed.value_or(settings.seed + 1));
    }

    // Copied before the port is announced, so a client that waits for that line finds the CA file
    // in place. An existing file is replaced.
    if (!settings.caOutput.empty()) {
        std::error_code error;
        std::filesystem::copy_file(quorvane::test::TestCa::instance().caFile(), settings.caOutput,
                                   std::filesystem::copy_options::overwrite_existing, error);
        if (error) {
            std::fprintf(stderr, "release-server: cannot write %s: %s\n", settings.caOutput.c_str(),
                         error.message().c_str());
            return 1;
        }
    }

    // Blocked before any thread starts, so every thread inherits the mask and sigwait below is
    // the only place the signals arrive.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // A signal that arrives during start-up stays pending and is picked up by sigwait, instead of
    // killing the process.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        // Copied because the options are moved into the server on construction, and both strings
        // are still needed for the message after it.
        const std::string path = settings.options.path;
        const std::string host = settings.options.hostName;
        ReleaseServer server(std::move(settings.options));
        // Set before the port is printed, so the first client that waits for the line already
        // meets the scripted behaviour.
        server.setScript(settings.script);
        std::fprintf(stderr, "release-server: serving %s (%llu bytes) as %s\n", path.c_str(),
                     static_cast<unsigned long long>(settings.size), host.c_str());
        // Asks the server rather than the settings, where port 0 only requests an ephemeral one.
        std::printf("listening on %u\n", server.port());
        // Standard output is normally fully buffered on a pipe; without the flush a waiting script
        // would not see the port.
        std::fflush(stdout);
        int received = 0;
        // Holds the main thread here; leaving the block afterwards destroys the server.
        sigwait(&stopSignals, &received);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "release-server: %s\n", e.what());
        return 1;
    }
    return 0;
}

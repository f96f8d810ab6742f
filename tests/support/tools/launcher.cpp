// launcher --fetch EXE [--cancel-after-ms N]: stands in for the setup program. Creates the
// cancel event, starts the fetch program on the cache directory of the build's payload, relays
// Ctrl-C (SIGINT, SIGTERM) as a cancel request, shows the status records as they come (a bar
// redrawn in place on a terminal, one line per record otherwise) and ends with the program's
// exit status; after a success it names payload.7z and prints its SHA-256.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/release_descriptor.h"
#include "platform/posix/text.h"
#include "platform/unique_handle.h"
#include "platform/win32.h"
#include "support/status_record.h"

extern char** environ;

namespace {

using quorvane::layer::fromUtf8;
using quorvane::layer::toUtf8;

volatile std::sig_atomic_t interrupted = 0;

void onInterrupt(int) {
    interrupted = 1;
}

struct Options {
    std::string fetch;
    long cancelAfterMs = -1;
};

std::optional<Options> parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--fetch") {
            options.fetch = argv[i + 1];
        } else if (name == "--cancel-after-ms") {
            options.cancelAfterMs = std::strtol(argv[i + 1], nullptr, 10);
        } else {
            return std::nullopt;
        }
    }
    if (argc % 2 == 0 || options.fetch.empty()) {
        return std::nullopt;
    }
    return options;
}

// The cache directory a setup program derives: ProgramData\Quorvane\InstallerCache\<digest>.
std::wstring cacheDirectory(const std::wstring& digest) {
    PWSTR programData = nullptr;
    if (::SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DEFAULT, nullptr, &programData) != 0) {
        return {};
    }
    const quorvane::CoTaskMemory<PWSTR> owner(programData);
    return std::wstring(programData) + L"\\Quorvane\\InstallerCache\\" + digest;
}

std::wstring randomEventName() {
    std::random_device random;
    char digits[17];
    std::snprintf(digits, sizeof digits, "%08x%08x", random(), random());
    return L"Local\\QuorvaneDownloadCancel-" + fromUtf8(digits);
}

// The SHA-256 of a file as lowercase hexadecimal, empty when it cannot be read.
std::string fileSha256(const std::wstring& path) {
    const quorvane::FileHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ,
                                                  nullptr, OPEN_EXISTING, 0, nullptr));
    BCRYPT_ALG_HANDLE provider = nullptr;
    if (!file.valid() ||
        ::BCryptOpenAlgorithmProvider(&provider, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) {
        return {};
    }
    const quorvane::BCryptAlgorithm algorithm(provider);
    DWORD objectLength = 0;
    ULONG written = 0;
    if (::BCryptGetProperty(provider, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectLength),
                            sizeof objectLength, &written, 0) < 0) {
        return {};
    }
    std::vector<UCHAR> hashObject(objectLength);
    BCRYPT_HASH_HANDLE hashHandle = nullptr;
    if (::BCryptCreateHash(provider, &hashHandle, hashObject.data(), objectLength, nullptr, 0, 0) <
        0) {
        return {};
    }
    const quorvane::BCryptHash hash(hashHandle);
    std::vector<UCHAR> block(1 << 20);
    DWORD got = 0;
    while (::ReadFile(file.get(), block.data(), static_cast<DWORD>(block.size()), &got, nullptr) &&
           got > 0) {
        if (::BCryptHashData(hashHandle, block.data(), got, 0) < 0) {
            return {};
        }
    }
    std::array<UCHAR, 32> digest{};
    if (got != 0 || ::BCryptFinishHash(hashHandle, digest.data(), digest.size(), 0) < 0) {
        return {};
    }
    std::string text;
    for (const UCHAR byte : digest) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}


void show(const quorvane::test::StatusRecord& record, bool terminal) {
    const double mib = 1024.0 * 1024.0;
    const unsigned percent =
        record.total == 0 ? 0 : static_cast<unsigned>(record.done * 100 / record.total);
    char detail[160];
    std::snprintf(detail, sizeof detail, "%3u%%  %.1f / %.1f MiB  %.2f MiB/s  %s, attempt %d",
                  percent, record.done / mib, record.total / mib, record.rate / mib,
                  record.phase.c_str(), record.attempt);
    std::string line = detail;
    if (record.code != 0) {
        line += ", code " + std::to_string(record.code);
    }
    if (!terminal) {
        std::printf("%s\n", line.c_str());
    } else {
        constexpr unsigned width = 30;
        const std::string bar = std::string(percent * width / 100, '#') +
                                std::string(width - percent * width / 100, '.');
        std::printf("\r[%s] %-70s", bar.c_str(), line.c_str());
    }
    std::fflush(stdout);
}

const char* meaning(int status) {
    switch (status) {
        case 0:
            return "success";
        case 2:
            return "cancelled";
        case 3:
            return "network failure";
        case 4:
            return "verification failure";
        case 5:
            return "local failure";
        case 6:
            return "wrong address";
        default:
            return "unexpected";
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<Options> options = parseOptions(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: launcher --fetch EXE [--cancel-after-ms N]\n");
        return 64;
    }
    const std::wstring cacheDir = cacheDirectory(quorvane::descriptor().expectedDigest);
    if (cacheDir.empty()) {
        std::fprintf(stderr, "launcher: the ProgramData folder is unavailable\n");
        return 1;
    }
    const std::wstring eventName = randomEventName();
    const HANDLE created = ::CreateEventW(nullptr, TRUE, FALSE, eventName.c_str());
    if (created == nullptr) {
        std::fprintf(stderr, "launcher: cannot create the cancel event (%lu)\n",
                     static_cast<unsigned long>(::GetLastError()));
        return 1;
    }
    const quorvane::EventHandle cancelEvent(created);

    struct sigaction action {};
    action.sa_handler = onInterrupt;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);

    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) {
        std::perror("launcher: pipe");
        return 1;
    }
    const std::string cacheDirText = toUtf8(cacheDir);
    const std::string statusText = cacheDirText + "\\status.txt";
    const std::string eventText = toUtf8(eventName);
    std::vector<const char*> childArgs{
        options->fetch.c_str(), "--cache-dir",    cacheDirText.c_str(), "--status",
        statusText.c_str(),     "--cancel-event", eventText.c_str(),    nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    // The program gets its own process group: a Ctrl-C on the terminal reaches only the
    // launcher, which turns it into a cancel request instead of killing the program mid-write.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t child = 0;
    const int spawned = ::posix_spawn(&child, options->fetch.c_str(), &actions, &attributes,
                                      const_cast<char* const*>(childArgs.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(output[1]);
    if (spawned != 0) {
        std::fprintf(stderr, "launcher: cannot start %s\n", options->fetch.c_str());
        return 1;
    }

    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    const auto start = std::chrono::steady_clock::now();
    bool cancelled = false;
    bool drawn = false;
    std::string pending;
    for (;;) {
        const long elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count();
        if (!cancelled &&
            (interrupted || (options->cancelAfterMs >= 0 && elapsedMs >= options->cancelAfterMs))) {
            cancelled = true;
            ::SetEvent(cancelEvent.get());
            std::printf("%scancel requested\n", drawn ? "\n" : "");
            drawn = false;
        }
        pollfd watch{output[0], POLLIN, 0};
        if (::poll(&watch, 1, 20) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t got = ::read(output[0], buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            if (const auto record = quorvane::test::parseStatusRecord(pending.substr(0, end))) {
                show(*record, terminal);
                drawn = terminal;
            }
            pending.erase(0, end + 1);
        }
    }
    ::close(output[0]);

    int waitStatus = 0;
    while (::waitpid(child, &waitStatus, 0) < 0 && errno == EINTR) {
    }
    const int status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
    std::printf("%sexit status %d (%s)\n", drawn ? "\n" : "", status, meaning(status));
    if (status == 0) {
        const std::wstring archive = cacheDir + L"\\payload.7z";
        std::printf("payload: %s\nsha256: %s\n", toUtf8(archive).c_str(),
                    fileSha256(archive).c_str());
    }
    return status;
}

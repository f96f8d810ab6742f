// launcher --fetch EXE --cache-dir DIR [--cancel-after-ms N] [--cancel-at PHASE[:BYTES]]
//          [--terminate-at PHASE[:BYTES]]
//
// What a setup program does to run quorvane-fetch, written once against Win32: it creates the
// cancel event under a random name with a descriptor that lets only SYSTEM and Administrators
// signal it, starts EXE on the cache directory DIR without a console of its own, turns Ctrl-C
// (and a console's close) into a cancel request, shows each record of the run (a bar redrawn in
// place on a console, one line per record otherwise) and ends with the program's exit status,
// explained. After a success it names payload.7z and prints its SHA-256.
//
// The program runs in a kill-on-close job: a launcher torn down takes it along, and its partial
// files stay for the next run to resume. The records come from the program's standard output,
// through a pipe that the launcher creates and alone reads. status.txt says the same, but it lies
// in a directory that anyone may have planted until the program has judged it, and a planted
// status.txt may say anything or be a link to something whose read never returns: the launcher
// never opens it, and so never holds up the program's rename over it either. The exit status is the
// outcome; the reason is the last record this run printed, and the one line the program wrote on
// its standard error.
//
// --cancel-at and --terminate-at act once a record shows the phase (and at least BYTES done),
// the latter as a setup program torn down with its child would: TerminateProcess, no chance to
// clean up.
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/setup_interface.h"
#include "fetch_runner/cancel_event.h"
#include "fetch_runner/fetch_process.h"
#include "platform/unique_handle.h"
#include "platform/win32.h"

namespace {

using quorvane::StatusRecord;

// What TerminateProcess leaves as the program's exit status.
constexpr UINT kTerminatedExitStatus = 1;
constexpr DWORD kPollMs = 50;

// How long a console's close waits for the program to end after the cancel request, and then
// for the outcome to be printed: Windows ends the launcher about five seconds after a close,
// whatever its handler does.
constexpr DWORD kCloseGraceMs = 4000;
constexpr DWORD kReportGraceMs = 500;
constexpr DWORD kReportPollMs = 10;

std::atomic<bool> interrupted{false};
// Set by the handler of a console's close, which ends the process when it returns.
std::atomic<bool> closing{false};
// Set once the program runs, for the handler of a console's close.
std::atomic<HANDLE> cancelEventForClose{nullptr};
std::atomic<HANDLE> programForClose{nullptr};
// Set once the outcome is printed.
std::atomic<bool> reported{false};

BOOL WINAPI onControl(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) {
        return FALSE;
    }
    interrupted = true;
    // A closed console takes the launcher with it once this returns: cancel here and give the
    // program the time to write its last record, and the main thread the time to say how the
    // run ended, rather than leave the program running unseen.
    const HANDLE event = cancelEventForClose.load();
    const HANDLE program = programForClose.load();
    if (type == CTRL_CLOSE_EVENT && event != nullptr && program != nullptr) {
        closing = true;
        ::SetEvent(event);
        ::WaitForSingleObject(program, kCloseGraceMs);
        for (DWORD waited = 0; !reported && waited < kReportGraceMs; waited += kReportPollMs) {
            ::Sleep(kReportPollMs);
        }
    }
    return TRUE;
}

// The paths here are ASCII; anything else is shown as '?'.
std::string narrow(const std::wstring& text) {
    std::string result;
    for (const wchar_t c : text) {
        result += c > 0 && c < 0x80 ? static_cast<char>(c) : '?';
    }
    return result;
}

struct Trigger {
    std::string phase;
    std::uint64_t bytes = 0;
    bool matches(const StatusRecord& record) const {
        return !phase.empty() && record.phase == phase && record.done >= bytes;
    }
};

std::optional<Trigger> parseTrigger(const std::wstring& text) {
    const std::string value = narrow(text);
    const std::size_t colon = value.find(':');
    Trigger trigger{value.substr(0, colon)};
    if (colon != std::string::npos) {
        char* end = nullptr;
        trigger.bytes = std::strtoull(value.c_str() + colon + 1, &end, 10);
        if (*end != '\0') {
            return std::nullopt;
        }
    }
    return trigger.phase.empty() ? std::nullopt : std::optional<Trigger>(trigger);
}

struct Options {
    std::wstring fetch;
    std::wstring cacheDir;
    long cancelAfterMs = -1;
    Trigger cancelAt;
    Trigger terminateAt;
};

std::optional<Options> parseOptions(int argc, const wchar_t* const* argv) {
    Options options;
    if (argc % 2 == 0) {
        return std::nullopt;
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::wstring name = argv[i];
        if (name == L"--fetch") {
            options.fetch = argv[i + 1];
        } else if (name == L"--cache-dir") {
            options.cacheDir = argv[i + 1];
        } else if (name == L"--cancel-after-ms") {
            options.cancelAfterMs = std::wcstol(argv[i + 1], nullptr, 10);
        } else if (name == L"--cancel-at" || name == L"--terminate-at") {
            const std::optional<Trigger> trigger = parseTrigger(argv[i + 1]);
            if (!trigger) {
                return std::nullopt;
            }
            (name == L"--cancel-at" ? options.cancelAt : options.terminateAt) = *trigger;
        } else {
            return std::nullopt;
        }
    }
    if (options.fetch.empty() || options.cacheDir.empty()) {
        return std::nullopt;
    }
    return options;
}

// The SHA-256 of a file as lowercase hexadecimal, empty when it cannot be read. A link in its
// place is opened as itself, which has no data to read.
std::string fileSha256(const std::wstring& path) {
    const quorvane::FileHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ,
                                                  nullptr, OPEN_EXISTING,
                                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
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

void show(const StatusRecord& record, bool console) {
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
    if (!console) {
        std::printf("%s\n", line.c_str());
    } else {
        constexpr unsigned width = 30;
        const std::string bar = std::string(percent * width / 100, '#') +
                                std::string(width - percent * width / 100, '.');
        std::printf("\r[%s] %-70s", bar.c_str(), line.c_str());
    }
    std::fflush(stdout);
}

const char* meaning(DWORD status) {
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

// Shows the run's records and acts on the options and on Ctrl-C until the program has ended
// and its output is read; false when it cannot be waited for.
bool follow(quorvane::runner::FetchProcess& program, const Options& options, HANDLE cancelEvent,
            bool console, std::optional<StatusRecord>& last, bool& drawn) {
    const ULONGLONG start = ::GetTickCount64();
    bool cancelled = false;
    bool terminated = false;
    for (;;) {
        // The program's end wakes the launcher at once; otherwise its records are looked at
        // every kPollMs. After the end, the rest of its output is taken once the pipes are done.
        const DWORD waited = program.wait(kPollMs);
        if (waited == WAIT_FAILED) {
            std::fprintf(stderr, "launcher: cannot wait for the program (%lu)\n",
                         static_cast<unsigned long>(::GetLastError()));
            return false;
        }
        const bool ended = waited == WAIT_OBJECT_0;
        bool cancelNow = false;
        bool terminateNow = false;
        for (const StatusRecord& record : program.takeRecords()) {
            show(record, console);
            drawn = console;
            cancelNow = cancelNow || options.cancelAt.matches(record);
            terminateNow = terminateNow || options.terminateAt.matches(record);
            last = record;
        }
        // Before the end is acted on: a console's close signals the event from its handler,
        // and the program may end on it before this loop comes round again.
        const bool late =
            options.cancelAfterMs >= 0 &&
            ::GetTickCount64() - start >= static_cast<ULONGLONG>(options.cancelAfterMs);
        if (!cancelled && (interrupted || late || cancelNow)) {
            cancelled = true;
            ::SetEvent(cancelEvent);
            std::printf("%scancel requested\n", drawn ? "\n" : "");
            drawn = false;
        }
        if (ended) {
            return true;
        }
        if (!terminated && terminateNow) {
            terminated = true;
            program.terminate(kTerminatedExitStatus);
            std::printf("%sprogram terminated\n", drawn ? "\n" : "");
            drawn = false;
        }
    }
}

// After the exit status: the reason of a failure, or where the payload is.
void printOutcome(DWORD exitStatus, const std::optional<StatusRecord>& last,
                  const std::string& errorLine, const std::wstring& cacheDir) {
    if (exitStatus == 0) {
        const std::wstring archive = cacheDir + L"\\payload.7z";
        std::printf("payload: %s\nsha256: %s\n", narrow(archive).c_str(),
                    fileSha256(archive).c_str());
        return;
    }
    if (!last) {
        std::printf("the run ended before its first record\n");
    } else if (last->code != 0) {
        std::printf("last record: %s, code %lu\n", last->phase.c_str(),
                    static_cast<unsigned long>(last->code));
    }
    if (!errorLine.empty()) {
        std::printf("stderr: %s\n", errorLine.c_str());
    }
}

int runLauncher(int argc, const wchar_t* const* argv) {
    const std::optional<Options> options = parseOptions(argc, argv);
    if (!options) {
        std::fprintf(stderr,
                     "usage: launcher --fetch EXE --cache-dir DIR [--cancel-after-ms N] "
                     "[--cancel-at PHASE[:BYTES]] [--terminate-at PHASE[:BYTES]]\n");
        return 64;
    }
    std::string failure;
    const quorvane::runner::CancelEvent cancel = quorvane::runner::createCancelEvent(failure);
    if (!cancel.event.valid()) {
        std::fprintf(stderr, "launcher: %s\n", failure.c_str());
        return 1;
    }
    ::SetConsoleCtrlHandler(onControl, TRUE);
    const std::unique_ptr<quorvane::runner::FetchProcess> program =
        quorvane::runner::FetchProcess::start(
            options->fetch,
            quorvane::runner::downloadCommandLine(options->fetch, options->cacheDir, cancel.name),
            failure);
    if (!program) {
        std::fprintf(stderr, "launcher: %s: %s\n", narrow(options->fetch).c_str(), failure.c_str());
        return 1;
    }
    cancelEventForClose = cancel.event.get();
    programForClose = program->process();

    DWORD mode = 0;
    const bool console = ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != FALSE;
    std::optional<StatusRecord> last;
    bool drawn = false;
    if (!follow(*program, *options, cancel.event.get(), console, last, drawn)) {
        return 1;
    }

    programForClose = nullptr;
    const std::optional<DWORD> status = program->exitStatus();
    if (!status) {
        std::fprintf(stderr, "launcher: cannot query the program (%lu)\n",
                     static_cast<unsigned long>(::GetLastError()));
        return 1;
    }
    const DWORD exitStatus = *status;
    std::printf("%sexit status %lu (%s)\n", drawn ? "\n" : "",
                static_cast<unsigned long>(exitStatus), meaning(exitStatus));
    printOutcome(exitStatus, last, program->errorLine(), options->cacheDir);
    std::fflush(stdout);
    reported = true;
    // A console's close ends the launcher when its handler returns; until then the handler
    // still runs, and the process must not end under it with another status.
    while (closing) {
        ::Sleep(kPollMs);
    }
    return static_cast<int>(exitStatus);
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    return runLauncher(argc, argv);
}
#else
#include "platform/posix/base/text.h"

int main(int argc, char** argv) {
    return quorvane::layer::runWithWideArguments(argc, argv, runLauncher);
}
#endif

// launcher --fetch EXE [--cancel-after-ms N] [--cancel-at PHASE[:BYTES]]
//          [--terminate-at PHASE[:BYTES]]
// Stands in for the setup program, written once against Win32. Creates the cancel event under a
// random name with a descriptor that lets only SYSTEM and Administrators signal it, starts the
// fetch program on the cache directory of the build's payload without a console of its own,
// relays Ctrl-C (and a console's close) as a cancel request, follows status.txt (a bar redrawn in
// place on a console, one line per record otherwise) and ends with the program's exit status,
// explained; after a success it names payload.7z and prints its SHA-256. --cancel-at and
// --terminate-at act once status.txt shows the phase (and at least BYTES done), the latter as a
// setup program torn down with its child would: TerminateProcess, no chance to clean up.
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/release_descriptor.h"
#include "platform/unique_handle.h"
#include "platform/win32.h"
#include "support/status_record.h"

namespace {

// Only SYSTEM and Administrators may signal, or even open, the cancel event.
constexpr const wchar_t* kCancelEventSddl = L"O:BAG:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)";
// What TerminateProcess leaves as the program's exit status.
constexpr UINT kTerminatedExitStatus = 1;
constexpr DWORD kPollMs = 50;

// How long a console's close may wait for the program to end after the cancel request: Windows
// ends the launcher some seconds after a close, whatever its handler does.
constexpr DWORD kCloseGraceMs = 4000;

std::atomic<bool> interrupted{false};
// Set once the program runs, for the handler of a console's close.
std::atomic<HANDLE> cancelEventForClose{nullptr};
std::atomic<HANDLE> programForClose{nullptr};

BOOL WINAPI onControl(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) {
        return FALSE;
    }
    interrupted = true;
    // A closed console takes the launcher with it once this returns: cancel here and give the
    // program the time to write its last record, rather than leave it running unseen.
    const HANDLE event = cancelEventForClose.load();
    const HANDLE program = programForClose.load();
    if (type == CTRL_CLOSE_EVENT && event != nullptr && program != nullptr) {
        ::SetEvent(event);
        ::WaitForSingleObject(program, kCloseGraceMs);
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
    bool matches(const quorvane::test::StatusRecord& record) const {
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
    if (options.fetch.empty()) {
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
    std::array<UCHAR, 8> bytes{};
    if (::BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()),
                          BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0) {
        return {};
    }
    std::wstring name = L"Local\\QuorvaneDownloadCancel-";
    static const wchar_t digits[] = L"0123456789abcdef";
    for (const UCHAR byte : bytes) {
        name += digits[byte >> 4];
        name += digits[byte & 0xF];
    }
    return name;
}

// A new event of ours, or an empty handle. An event of that name that already exists was created by
// someone else, who could then signal or watch our cancellation: it is refused, not joined.
quorvane::EventHandle createCancelEvent(const std::wstring& name) {
    quorvane::LocalMemory<PSECURITY_DESCRIPTOR> descriptor;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kCancelEventSddl, SDDL_REVISION_1,
                                                                descriptor.put(), nullptr)) {
        std::fprintf(stderr, "launcher: cannot build the event's security descriptor (%lu)\n",
                     static_cast<unsigned long>(::GetLastError()));
        return {};
    }
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
    quorvane::EventHandle event(::CreateEventW(&attributes, TRUE, FALSE, name.c_str()));
    const DWORD error = ::GetLastError();
    if (!event.valid()) {
        std::fprintf(stderr, "launcher: cannot create the cancel event (%lu)\n",
                     static_cast<unsigned long>(error));
        return {};
    }
    if (error == ERROR_ALREADY_EXISTS) {
        std::fprintf(stderr, "launcher: the cancel event %s already exists; refusing it\n",
                     narrow(name).c_str());
        return {};
    }
    return event;
}

// One argument as the C runtime of the child splits it back: quoted, with the backslashes
// before a quote doubled.
std::wstring quoted(const std::wstring& argument) {
    std::wstring result = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        result.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        result += c;
    }
    result.append(backslashes * 2, L'\\');
    return result + L"\"";
}

// The whole of status.txt, or empty while it cannot be read. Shared for everything, delete
// included, so the program's rename over it never waits for us.
std::string readStatusFile(const std::wstring& path) {
    const quorvane::FileHandle file(::CreateFileW(
        path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, 0, nullptr));
    if (!file.valid()) {
        return {};
    }
    std::string text;
    char buffer[512];
    DWORD got = 0;
    while (text.size() < 4096 &&
           ::ReadFile(file.get(), buffer, static_cast<DWORD>(sizeof buffer), &got, nullptr) &&
           got > 0) {
        text.append(buffer, got);
    }
    return text;
}

std::optional<quorvane::test::StatusRecord> recordOf(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return quorvane::test::parseStatusRecord(text);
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

void show(const quorvane::test::StatusRecord& record, bool console) {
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

int runLauncher(int argc, const wchar_t* const* argv) {
    const std::optional<Options> options = parseOptions(argc, argv);
    if (!options) {
        std::fprintf(stderr,
                     "usage: launcher --fetch EXE [--cancel-after-ms N] "
                     "[--cancel-at PHASE[:BYTES]] [--terminate-at PHASE[:BYTES]]\n");
        return 64;
    }
    const std::wstring cacheDir = cacheDirectory(quorvane::descriptor().expectedDigest);
    if (cacheDir.empty()) {
        std::fprintf(stderr, "launcher: the ProgramData folder is unavailable\n");
        return 1;
    }
    const std::wstring eventName = randomEventName();
    if (eventName.empty()) {
        std::fprintf(stderr, "launcher: no random bytes for the event's name\n");
        return 1;
    }
    const quorvane::EventHandle cancelEvent(createCancelEvent(eventName));
    if (!cancelEvent.valid()) {
        return 1;
    }
    ::SetConsoleCtrlHandler(onControl, TRUE);

    const std::wstring statusPath = cacheDir + L"\\status.txt";
    std::wstring commandLine = quoted(options->fetch) + L" --cache-dir " + quoted(cacheDir) +
                               L" --status " + quoted(statusPath) + L" --cancel-event " +
                               quoted(eventName);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    // No console of its own to show (the bar stands for its records), and out of reach of a
    // Ctrl-C on ours: the launcher turns that into a cancel request instead of a kill mid-write.
    if (!::CreateProcessW(options->fetch.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                          CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                          &child)) {
        std::fprintf(stderr, "launcher: cannot start %s (%lu)\n", narrow(options->fetch).c_str(),
                     static_cast<unsigned long>(::GetLastError()));
        return 1;
    }
    const quorvane::ProcessHandle process(child.hProcess);
    const quorvane::ProcessHandle thread(child.hThread);
    cancelEventForClose = cancelEvent.get();
    programForClose = process.get();

    DWORD mode = 0;
    const bool console = ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != FALSE;
    const ULONGLONG start = ::GetTickCount64();
    // What status.txt held before the program started belongs to an earlier run.
    std::string seen = readStatusFile(statusPath);
    bool cancelled = false;
    bool terminated = false;
    bool drawn = false;
    for (;;) {
        // The program's end wakes the launcher at once; otherwise status.txt is looked at
        // every kPollMs.
        const DWORD waited = ::WaitForSingleObject(process.get(), kPollMs);
        if (waited == WAIT_FAILED) {
            std::fprintf(stderr, "launcher: cannot wait for the program (%lu)\n",
                         static_cast<unsigned long>(::GetLastError()));
            return 1;
        }
        const std::string text = readStatusFile(statusPath);
        std::optional<quorvane::test::StatusRecord> record;
        if (!text.empty() && text != seen) {
            seen = text;
            record = recordOf(text);
            if (record) {
                show(*record, console);
                drawn = console;
            }
        }
        // Before the end is acted on: a console's close signals the event from its handler,
        // and the program may end on it before this loop comes round again.
        const bool late =
            options->cancelAfterMs >= 0 &&
            ::GetTickCount64() - start >= static_cast<ULONGLONG>(options->cancelAfterMs);
        if (!cancelled && (interrupted || late || (record && options->cancelAt.matches(*record)))) {
            cancelled = true;
            ::SetEvent(cancelEvent.get());
            std::printf("%scancel requested\n", drawn ? "\n" : "");
            drawn = false;
        }
        if (waited == WAIT_OBJECT_0) {
            break;
        }
        if (!terminated && record && options->terminateAt.matches(*record)) {
            terminated = true;
            ::TerminateProcess(process.get(), kTerminatedExitStatus);
            std::printf("%sprogram terminated\n", drawn ? "\n" : "");
            drawn = false;
        }
    }

    programForClose = nullptr;
    DWORD exitStatus = STILL_ACTIVE;
    if (!::GetExitCodeProcess(process.get(), &exitStatus)) {
        std::fprintf(stderr, "launcher: cannot query the program (%lu)\n",
                     static_cast<unsigned long>(::GetLastError()));
        return 1;
    }
    std::printf("%sexit status %lu (%s)\n", drawn ? "\n" : "",
                static_cast<unsigned long>(exitStatus), meaning(exitStatus));
    if (const auto last = recordOf(seen); last && exitStatus != 0 && last->code != 0) {
        std::printf("last record: %s, code %lu\n", last->phase.c_str(),
                    static_cast<unsigned long>(last->code));
    }
    if (exitStatus == 0) {
        const std::wstring archive = cacheDir + L"\\payload.7z";
        std::printf("payload: %s\nsha256: %s\n", narrow(archive).c_str(),
                    fileSha256(archive).c_str());
    }
    return static_cast<int>(exitStatus);
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    return runLauncher(argc, argv);
}
#else
#include "platform/posix/text.h"

int main(int argc, char** argv) {
    return quorvane::layer::runWithWideArguments(argc, argv, runLauncher);
}
#endif

/*
 * Prints how a finished run ended and hands its exit status back for the launcher to end with. A
 * success names the archive and hashes it from disk; another status is explained from the last
 * record and the program's last stderr line. It has to follow follow(), which returns a result
 * only after the program has ended and its pipes are read to their end.
 */
#include "launcher/report.h"

#include <array>
#include <cstdio>
#include <vector>

#include "common/setup_interface.h"
#include "launcher/narrow.h"
#include "platform/unique_handle.h"

namespace quorvane::launcher {

namespace {

// The SHA-256 of a file as lowercase hexadecimal, empty when it cannot be read. A link in its
// place is opened as itself, which has no data to read.
std::string fileSha256(const std::wstring& path) {
    // Sharing only reads makes the open fail while another handle can write the file, and keeps
    // new writers out during the hashing.
    const FileHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BCRYPT_ALG_HANDLE provider = nullptr;
    if (!file.valid() ||
        ::BCryptOpenAlgorithmProvider(&provider, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) {
        return {};
    }
    const BCryptAlgorithm algorithm(provider);
    DWORD objectLength = 0;
    ULONG written = 0;
    if (::BCryptGetProperty(provider, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectLength),
                            sizeof objectLength, &written, 0) < 0) {
        return {};
    }
    // The hash works inside this buffer, so the buffer is declared before the hash's owner:
    // destruction runs in reverse, and the hash goes first, then its memory, then the algorithm.
    std::vector<UCHAR> hashObject(objectLength);
    BCRYPT_HASH_HANDLE hashHandle = nullptr;
    if (::BCryptCreateHash(provider, &hashHandle, hashObject.data(), objectLength, nullptr, 0, 0) <
        0) {
        return {};
    }
    const BCryptHash hash(hashHandle);
    // Reading in blocks of 1 MiB keeps memory use the same however large the archive is.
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
        // Two digits and the terminating null; a byte of 10 becomes "0a", so the text has 64
        // characters.
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

// After the exit status: the reason of a failure, or where the payload is.
void printOutcome(DWORD exitStatus, const std::optional<StatusRecord>& last,
                  const std::string& errorLine, const std::wstring& cacheDir) {
    if (exitStatus == static_cast<DWORD>(ExitStatus::Success)) {
        const std::wstring archive = runner::cacheFile(cacheDir, kArchiveName);
        std::printf("payload: %s\nsha256: %s\n", narrow(archive).c_str(),
                    fileSha256(archive).c_str());
        return;
    }
    // A last record with code 0 gives no reason, so nothing is printed for it.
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

}  // namespace

std::optional<DWORD> report(runner::FetchProcess& program, const Followed& followed,
                            const std::wstring& cacheDir) {
    const std::optional<DWORD> status = program.exitStatus();
    if (!status) {
        std::fprintf(stderr, "launcher: cannot query the program (%lu)\n",
                     static_cast<unsigned long>(::GetLastError()));
        return std::nullopt;
    }
    std::printf("%sexit status %lu (%s)\n", followed.drawn ? "\n" : "",
                static_cast<unsigned long>(*status),
                std::string(exitStatusMeaning(*status)).c_str());
    printOutcome(*status, followed.last, program.errorLine(), cacheDir);
    // The launcher calls outcomeReported() after this, which lets a close's handler return and the
    // process end, so the text must be out by then.
    std::fflush(stdout);
    return status;
}

}  // namespace quorvane::launcher

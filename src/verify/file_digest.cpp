/*
 * Computes a file's SHA-256 through CNG and compares it with an expected value. The path version
 * opens the file and hands over to the handle version, which checks the size, then feeds blocks to
 * the hash until a read delivers nothing. The finished bytes become lowercase hex; an empty string
 * stands for a wrong size and is turned away by the comparison.
 */
#include "verify/file_digest.h"

#include <array>
#include <vector>

#include "cache/file_io.h"
#include "common/cancellation.h"
#include "common/failure.h"
#include "platform/ascii_case.h"
#include "platform/unique_handle.h"

namespace quorvane {

namespace {

constexpr DWORD kBlockSize = 131072;
constexpr ULONG kDigestLength = 32;

// A CNG status carries no system error code, so every hashing failure reports 1.
void requireCng(NTSTATUS status) {
    if (!BCRYPT_SUCCESS(status)) {
        throwFailure(FailureKind::FileSystem, ERROR_INVALID_FUNCTION, false,
                     L"the system's SHA-256 service (CNG)", L"a hashing step failed");
    }
}

std::wstring toHex(const std::array<UCHAR, kDigestLength>& bytes) {
    static constexpr wchar_t kDigits[] = L"0123456789abcdef";
    std::wstring text;
    text.reserve(2 * bytes.size());
    for (const UCHAR byte : bytes) {
        // The high half of the byte goes first: 0xA5 gives "a5".
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xF];
    }
    return text;
}

}  // namespace

Sha256::Sha256() {
    requireCng(
        ::BCryptOpenAlgorithmProvider(algorithm_.put(), BCRYPT_SHA256_ALGORITHM, nullptr, 0));
    // CNG keeps the hash state in memory the caller supplies, and the provider tells how much. The
    // buffer must not be resized or freed while the hash handle lives.
    ULONG objectLength = 0;
    ULONG written = 0;
    requireCng(::BCryptGetProperty(algorithm_.get(), BCRYPT_OBJECT_LENGTH,
                                   reinterpret_cast<PUCHAR>(&objectLength), sizeof objectLength,
                                   &written, 0));
    hashObject_.resize(objectLength);
    requireCng(::BCryptCreateHash(algorithm_.get(), hash_.put(), hashObject_.data(), objectLength,
                                  nullptr, 0, 0));
}

void Sha256::add(const void* bytes, DWORD count) {
    // CNG takes the bytes as non-const but only reads them.
    requireCng(
        ::BCryptHashData(hash_.get(), static_cast<PUCHAR>(const_cast<void*>(bytes)), count, 0));
}

std::wstring Sha256::finish() {
    std::array<UCHAR, kDigestLength> digest{};
    requireCng(::BCryptFinishHash(hash_.get(), digest.data(), kDigestLength, 0));
    return toHex(digest);
}

std::wstring fileDigest(const std::wstring& path, std::uint64_t expectedSize) {
    const FileHandle file = safeOpen(path, GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ);
    return digestOfOpenFile(file.get(), expectedSize);
}

std::wstring digestOfOpenFile(HANDLE file, std::uint64_t expectedSize) {
    if (fileSize(file) != expectedSize) {
        return {};
    }
    Sha256 hash;
    std::vector<UCHAR> block(kBlockSize);
    for (;;) {
        // Asked before each block, so a cancel request waits for no more than one block of 131072
        // bytes.
        checkCancelled();
        const DWORD delivered = readBytes(file, block.data(), kBlockSize);
        if (delivered == 0) {
            break;
        }
        // A read may fill only part of the block; the rest still holds older bytes and must stay
        // out of the hash.
        hash.add(block.data(), delivered);
    }
    return hash.finish();
}

bool isExpectedDigest(const std::wstring& digest, const std::wstring& expectedDigest) {
    return !digest.empty() && compareIgnoringCase(digest, expectedDigest);
}

}  // namespace quorvane

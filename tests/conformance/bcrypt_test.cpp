/*
 * Checks what BCrypt's SHA-256 promises to a caller: correct digests, the lengths it reports and
 * the status of calls it refuses. The digest test sends pieces of text through one hash object,
 * from opening the algorithm to finishing the hash, and compares the result as hex with known
 * values. The other tests call BCrypt directly with short buffers, wrong digest sizes and null
 * handles. Where Wine answers differently, a check at run time picks the expected status or leaves
 * the call out.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/unique_handle.h"
#include "platform/win32.h"
#include "wine_detection.h"

namespace quorvane {
namespace {

// The SDK declares only some of these, and not all as constants.
constexpr NTSTATUS kSuccess = 0;
// NTSTATUS is signed, so these unsigned literals with the top bit set become negative values,
// which is why a check for less than zero recognises a failure of any kind.
constexpr NTSTATUS kInvalidHandle = static_cast<NTSTATUS>(0xC0000008u);
constexpr NTSTATUS kInvalidParameter = static_cast<NTSTATUS>(0xC000000Du);
constexpr NTSTATUS kBufferTooSmall = static_cast<NTSTATUS>(0xC0000023u);

// A failed open is recorded but does not stop the test, because gtest's ASSERT macros cannot be
// used in a function that returns a value.
BCryptAlgorithm openSha256() {
    BCryptAlgorithm algorithm;
    EXPECT_EQ(::BCryptOpenAlgorithmProvider(algorithm.put(), BCRYPT_SHA256_ALGORITHM, nullptr, 0),
              kSuccess);
    return algorithm;
}

ULONG ulongProperty(BCRYPT_HANDLE object, LPCWSTR name) {
    ULONG value = 0;
    ULONG written = 0;
    EXPECT_EQ(::BCryptGetProperty(object, name, reinterpret_cast<PUCHAR>(&value), sizeof value,
                                  &written, 0),
              kSuccess);
    // The call must have filled the whole ULONG; a narrower property would leave part of the
    // initial zero in place.
    EXPECT_EQ(written, sizeof value);
    return value;
}

std::string hex(const UCHAR* bytes, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        // Two digits and the terminator. The padding keeps leading zeros, so byte 0x0a gives "0a"
        // and 32 bytes give 64 characters.
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

// Hashes `pieces` in turn through one hash object and returns the digest in hex.
std::string sha256(const std::vector<std::string>& pieces) {
    BCryptAlgorithm algorithm = openSha256();
    // Declared before the hash and so destroyed after it: the buffer has to stay in place for as
    // long as the hash handle uses it.
    std::vector<UCHAR> hashObject(ulongProperty(algorithm.get(), BCRYPT_OBJECT_LENGTH));
    BCryptHash hash;
    EXPECT_EQ(::BCryptCreateHash(algorithm.get(), hash.put(), hashObject.data(),
                                 static_cast<ULONG>(hashObject.size()), nullptr, 0, 0),
              kSuccess);
    for (const std::string& piece : pieces) {
        // The copy is needed because BCryptHashData takes a non-const pointer. An empty piece
        // passes a count of zero, which must succeed and leave the digest as it was.
        std::vector<UCHAR> bytes(piece.begin(), piece.end());
        EXPECT_EQ(::BCryptHashData(hash.get(), bytes.data(), static_cast<ULONG>(bytes.size()), 0),
                  kSuccess);
    }
    UCHAR digest[32] = {};
    EXPECT_EQ(::BCryptFinishHash(hash.get(), digest, sizeof digest, 0), kSuccess);
    return hex(digest, sizeof digest);
}

TEST(BCrypt, Sha256TestVectors) {
    // One million "a" in pieces that straddle the 64-byte block boundary unevenly.
    std::vector<std::string> million;
    std::size_t fed = 0;
    // The sizes run 1, 4, 13, 40, 121, 364, 72 and so on; the added 1 keeps a size from being
    // zero, which would feed nothing.
    for (std::size_t size = 1; fed < 1000000; size = size * 3 % 1021 + 1) {
        // Cuts the last piece so that the total is exactly 1000000.
        const std::size_t piece = std::min(size, 1000000 - fed);
        million.emplace_back(piece, 'a');
        fed += piece;
    }
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        const char* digest;
    } cases[] = {
        {"empty", {}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"empty piece", {""}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", {"abc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abc in pieces",
         {"a", "", "bc"},
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"two blocks",
         {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"},
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"million a", million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sha256(c.pieces), c.digest);
    }
}

TEST(BCrypt, ReportsItsLengths) {
    BCryptAlgorithm algorithm = openSha256();
    EXPECT_GT(ulongProperty(algorithm.get(), BCRYPT_OBJECT_LENGTH), 0u);
    EXPECT_EQ(ulongProperty(algorithm.get(), BCRYPT_HASH_LENGTH), 32u);

    // Two bytes cannot hold the four-byte length, so the call has to refuse.
    UCHAR small[2] = {};
    ULONG written = 0;
    EXPECT_EQ(
        ::BCryptGetProperty(algorithm.get(), BCRYPT_HASH_LENGTH, small, sizeof small, &written, 0),
        kBufferTooSmall);
}

TEST(BCrypt, RefusesWhatItCannotDo) {
    BCRYPT_ALG_HANDLE unknown = nullptr;
    EXPECT_LT(::BCryptOpenAlgorithmProvider(&unknown, L"NOSUCHHASH", nullptr, 0), 0);
    EXPECT_EQ(unknown, nullptr);

    BCryptAlgorithm algorithm = openSha256();
    std::vector<UCHAR> hashObject(ulongProperty(algorithm.get(), BCRYPT_OBJECT_LENGTH));
    BCryptHash hash;
    // Wine keeps the hash state outside the caller's buffer and does not check its size.
    if (!test::runningUnderWine()) {
        EXPECT_EQ(::BCryptCreateHash(algorithm.get(), hash.put(), hashObject.data(),
                                     static_cast<ULONG>(hashObject.size() - 1), nullptr, 0, 0),
                  kBufferTooSmall);
    }
    ASSERT_EQ(::BCryptCreateHash(algorithm.get(), hash.put(), hashObject.data(),
                                 static_cast<ULONG>(hashObject.size()), nullptr, 0, 0),
              kSuccess);
    UCHAR digest[33] = {};
    // The output length must be exactly 32. One byte more is refused as well, although the array
    // has room for it.
    EXPECT_EQ(::BCryptFinishHash(hash.get(), digest, 31, 0), kInvalidParameter);
    EXPECT_EQ(::BCryptFinishHash(hash.get(), digest, 33, 0), kInvalidParameter);

    UCHAR byte = 'a';
    EXPECT_EQ(::BCryptHashData(nullptr, &byte, 1, 0), kInvalidHandle);
    EXPECT_EQ(::BCryptFinishHash(nullptr, digest, 32, 0), kInvalidHandle);
    // Wine answers a null hash here with STATUS_INVALID_PARAMETER; Windows documents the
    // invalid-handle status.
    EXPECT_EQ(::BCryptDestroyHash(nullptr),
              test::runningUnderWine() ? kInvalidParameter : kInvalidHandle);
    EXPECT_EQ(::BCryptCloseAlgorithmProvider(nullptr, 0), kInvalidHandle);
}

}  // namespace
}  // namespace quorvane

/*
 * Declares the part of the Windows CNG interface used for hashing and random bytes, with its
 * status codes and property names. A caller opens an algorithm provider, creates a hash from it,
 * feeds data in as many pieces as it likes, finishes once to get the digest, then destroys the
 * hash and closes the provider.
 */
#pragma once

// The CNG hashing service (SHA-256), and random bytes, which only the launcher asks for (the
// cancel event's name).

#include "platform/posix/base/win32_base.h"

using BCRYPT_HANDLE = void*;
using BCRYPT_ALG_HANDLE = void*;
using BCRYPT_HASH_HANDLE = void*;

// NTSTATUS is signed and failure codes have the top bit set, so 0xC000000D becomes negative and
// fails the test, while 0 passes.
#define BCRYPT_SUCCESS(status) (static_cast<NTSTATUS>(status) >= 0)

inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008u);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000Du);
inline constexpr NTSTATUS STATUS_NO_MEMORY = static_cast<NTSTATUS>(0xC0000017u);
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023u);
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = static_cast<NTSTATUS>(0xC00000BBu);
inline constexpr NTSTATUS STATUS_NOT_FOUND = static_cast<NTSTATUS>(0xC0000225u);

#define BCRYPT_SHA256_ALGORITHM L"SHA256"
// Property names for BCryptGetProperty: the size of the hash object's working buffer and that of
// the digest, which is 32 bytes for SHA-256.
#define BCRYPT_OBJECT_LENGTH L"ObjectLength"
#define BCRYPT_HASH_LENGTH L"HashDigestLength"

NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* algorithm, LPCWSTR algId,
                                     LPCWSTR implementation, ULONG flags);
NTSTATUS BCryptGetProperty(BCRYPT_HANDLE object, LPCWSTR property, PUCHAR output,
                           ULONG outputLength, ULONG* result, ULONG flags);
// `secret` is the key of a keyed hash (HMAC); a plain digest has none.
NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE* hash, PUCHAR hashObject,
                          ULONG hashObjectLength, PUCHAR secret, ULONG secretLength, ULONG flags);
NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hash, PUCHAR input, ULONG inputLength, ULONG flags);
NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hash, PUCHAR output, ULONG outputLength, ULONG flags);
NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hash);
NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm, ULONG flags);

inline constexpr ULONG BCRYPT_USE_SYSTEM_PREFERRED_RNG = 0x00000002;

// Random bytes from the system's generator; only with BCRYPT_USE_SYSTEM_PREFERRED_RNG and no
// algorithm handle.
NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE algorithm, PUCHAR buffer, ULONG bufferLength,
                         ULONG flags);

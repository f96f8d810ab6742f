// The CNG hashing calls for SHA-256 over libcrypto's EVP interface. A provider handle points to a
// heap object; a hash handle points into the hash object buffer the caller supplies, where an
// object owning the EVP context is placed. CNG reports through its status and leaves the
// thread's last error alone.

#include <openssl/evp.h>

#include <cstring>
#include <cwchar>
#include <memory>
#include <new>

#include "platform/posix/base/host_handles.h"
#include "platform/posix/security/win32_bcrypt.h"

namespace quorvane::layer {

namespace {

constexpr ULONG kDigestLength = 32;

// Tags at the start of every object, so that a stale, foreign or zero-filled handle is refused
// as Windows refuses it instead of being used.
enum class CngKind : std::uint32_t {
    Closed = 0,
    Algorithm = 0x21474c41,  // "ALG!"
    Hash = 0x48534148,       // "HASH"
};

struct AlgorithmProvider {
    CngKind kind = CngKind::Algorithm;
    const EVP_MD* md = nullptr;
};

struct HashObject {
    CngKind kind = CngKind::Hash;
    EVP_MD_CTX* context = nullptr;
    bool finished = false;
};

// The caller's buffer need not be aligned for HashObject, so it must leave room to align it.
constexpr ULONG kHashObjectLength = sizeof(HashObject) + alignof(HashObject) - 1;

// Fetched once for the process: an implicit fetch would look the implementation up again on
// every digest initialisation.
const EVP_MD* sha256() {
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

CngKind kindOf(BCRYPT_HANDLE handle) {
    if (handle == nullptr) {
        return CngKind::Closed;
    }
    CngKind kind;
    std::memcpy(&kind, handle, sizeof kind);
    return kind;
}

AlgorithmProvider* providerOf(BCRYPT_ALG_HANDLE handle) {
    return kindOf(handle) == CngKind::Algorithm ? static_cast<AlgorithmProvider*>(handle) : nullptr;
}

HashObject* hashOf(BCRYPT_HASH_HANDLE handle) {
    return kindOf(handle) == CngKind::Hash ? static_cast<HashObject*>(handle) : nullptr;
}

}  // namespace

}  // namespace quorvane::layer

using namespace quorvane::layer;

NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* algorithm, LPCWSTR algId,
                                     LPCWSTR implementation, ULONG flags) {
    if (algorithm == nullptr || algId == nullptr || flags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    *algorithm = nullptr;
    const bool defaultImplementation =
        implementation == nullptr ||
        std::wcscmp(implementation, L"Microsoft Primitive Provider") == 0;
    if (std::wcscmp(algId, BCRYPT_SHA256_ALGORITHM) != 0 || !defaultImplementation) {
        return STATUS_NOT_FOUND;
    }
    const EVP_MD* md = sha256();
    if (md == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    auto* provider = new (std::nothrow) AlgorithmProvider;
    if (provider == nullptr) {
        return STATUS_NO_MEMORY;
    }
    provider->md = md;
    *algorithm = provider;
    return STATUS_SUCCESS;
}

NTSTATUS BCryptGetProperty(BCRYPT_HANDLE object, LPCWSTR property, PUCHAR output,
                           ULONG outputLength, ULONG* result, ULONG flags) {
    if (kindOf(object) != CngKind::Algorithm && kindOf(object) != CngKind::Hash) {
        return STATUS_INVALID_HANDLE;
    }
    if (property == nullptr || result == nullptr || flags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG value = 0;
    if (std::wcscmp(property, BCRYPT_OBJECT_LENGTH) == 0) {
        value = kHashObjectLength;
    } else if (std::wcscmp(property, BCRYPT_HASH_LENGTH) == 0) {
        value = kDigestLength;
    } else {
        return STATUS_NOT_SUPPORTED;
    }
    *result = sizeof value;
    // A null buffer asks only for the size.
    if (output == nullptr) {
        return STATUS_SUCCESS;
    }
    if (outputLength < sizeof value) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(output, &value, sizeof value);
    return STATUS_SUCCESS;
}

NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE* hash, PUCHAR hashObject,
                          ULONG hashObjectLength, PUCHAR secret, ULONG secretLength, ULONG flags) {
    const AlgorithmProvider* provider = providerOf(algorithm);
    if (provider == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    // SHA-256 takes no key; a secret belongs to an HMAC provider, which this one is not.
    if (hash == nullptr || hashObject == nullptr || secret != nullptr || secretLength != 0 ||
        flags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    *hash = nullptr;
    if (hashObjectLength < kHashObjectLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    void* place = hashObject;
    std::size_t space = hashObjectLength;
    std::align(alignof(HashObject), sizeof(HashObject), place, space);
    EvpDigestContext context(EVP_MD_CTX_new());
    if (!context.valid() || EVP_DigestInit_ex(context.get(), provider->md, nullptr) != 1) {
        return STATUS_NO_MEMORY;
    }
    auto* object = new (place) HashObject;
    object->context = context.release();
    *hash = object;
    return STATUS_SUCCESS;
}

NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hash, PUCHAR input, ULONG inputLength, ULONG flags) {
    HashObject* object = hashOf(hash);
    if (object == nullptr || object->finished) {
        return STATUS_INVALID_HANDLE;
    }
    if ((input == nullptr && inputLength != 0) || flags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (inputLength != 0 && EVP_DigestUpdate(object->context, input, inputLength) != 1) {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hash, PUCHAR output, ULONG outputLength, ULONG flags) {
    HashObject* object = hashOf(hash);
    if (object == nullptr || object->finished) {
        return STATUS_INVALID_HANDLE;
    }
    if (output == nullptr || outputLength != kDigestLength || flags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    unsigned int written = 0;
    if (EVP_DigestFinal_ex(object->context, output, &written) != 1 || written != kDigestLength) {
        return STATUS_INVALID_PARAMETER;
    }
    // Without the reusable flag a finished hash takes no more data.
    object->finished = true;
    return STATUS_SUCCESS;
}

NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hash) {
    HashObject* object = hashOf(hash);
    if (object == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    EVP_MD_CTX_free(object->context);
    object->~HashObject();
    // The caller's buffer outlives the hash; a second destroy through it must find no object.
    const CngKind closed = CngKind::Closed;
    std::memcpy(hash, &closed, sizeof closed);
    return STATUS_SUCCESS;
}

NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm, ULONG flags) {
    AlgorithmProvider* provider = providerOf(algorithm);
    if (provider == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    if (flags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    delete provider;
    return STATUS_SUCCESS;
}

/*
 * Hashes a byte span with a single OpenSSL EVP call and spells the digest out high nibble first,
 * so the byte 0x0a becomes "0a".
 */
#include "support/sha256.h"

#include <openssl/evp.h>

namespace quorvane::test {

std::wstring sha256Hex(std::span<const std::byte> bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static const wchar_t hex[] = L"0123456789abcdef";
    std::wstring text;
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0xF];
    }
    return text;
}

}  // namespace quorvane::test

#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace quorvane::test {

// The SHA-256 of `bytes` as 64 lowercase hexadecimal digits, computed independently of the
// program's own hashing.
std::wstring sha256Hex(std::span<const std::byte> bytes);

}  // namespace quorvane::test

#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvane::test {

// The seed of the demo payload that the default build settings describe.
inline constexpr std::uint64_t kDemoSeed = 0x51756f7276616e65;

// Fills `out` with the bytes at `offset` of the deterministic payload of `seed`. The stream is
// counter based, so any range can be produced on its own and equals the same range of the whole.
void fillPayload(std::uint64_t seed, std::uint64_t offset, std::span<std::byte> out);

// The first `size` bytes of the payload of `seed`.
std::vector<std::byte> makePayload(std::uint64_t size, std::uint64_t seed = kDemoSeed);

}  // namespace quorvane::test

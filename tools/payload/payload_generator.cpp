/*
 * Computes each payload byte from the seed and its absolute position alone, so separately filled
 * ranges join seamlessly.
 */
#include "payload/payload_generator.h"

namespace quorvane::test {

namespace {

// SplitMix64's finaliser over a counter: cheap, stateless and well mixed.
std::uint64_t wordAt(std::uint64_t seed, std::uint64_t index) {
    // The + 1 keeps seed 0 from yielding a zero first word, since the mixing maps 0 to 0.
    std::uint64_t z = seed + (index + 1) * 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

}  // namespace

void fillPayload(std::uint64_t seed, std::uint64_t offset, std::span<std::byte> out) {
    for (std::size_t i = 0; i < out.size();) {
        const std::uint64_t position = offset + i;
        std::uint64_t word = wordAt(seed, position / 8);
        // An unaligned start enters mid-word: offset 13 takes bytes 5 to 7 of word 1, then word 2.
        for (std::uint64_t b = position % 8; b < 8 && i < out.size(); ++b, ++i) {
            out[i] = static_cast<std::byte>(word >> (8 * b));
        }
    }
}

std::vector<std::byte> makePayload(std::uint64_t size, std::uint64_t seed) {
    std::vector<std::byte> bytes(size);
    fillPayload(seed, 0, bytes);
    return bytes;
}

}  // namespace quorvane::test

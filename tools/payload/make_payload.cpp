// make-payload SIZE OUTPUT [SEED]: writes the deterministic test payload to OUTPUT.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "payload/payload_generator.h"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: make-payload SIZE OUTPUT [SEED]\n");
        return 2;
    }
    const std::uint64_t size = std::stoull(argv[1]);
    // Base 0 takes SEED as decimal, 0x hexadecimal or leading-0 octal, while SIZE is read as
    // decimal.
    const std::uint64_t seed =
        argc == 4 ? std::stoull(argv[3], nullptr, 0) : quorvane::test::kDemoSeed;
    std::FILE* out = std::fopen(argv[2], "wb");
    if (out == nullptr) {
        std::perror(argv[2]);
        return 1;
    }
    std::vector<std::byte> block(1 << 20);
    for (std::uint64_t offset = 0; offset < size; offset += block.size()) {
        // The last block may be short: for SIZE 1500000 the second pass has offset 1048576 and n
        // 451424.
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - offset));
        quorvane::test::fillPayload(seed, offset, std::span(block.data(), n));
        if (std::fwrite(block.data(), 1, n, out) != n) {
            std::perror(argv[2]);
            return 1;
        }
    }
    // Buffered bytes may reach the disk only here, so a failed close must also fail the run.
    return std::fclose(out) == 0 ? 0 : 1;
}

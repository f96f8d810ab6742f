#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorvane::test {

// One status record as the program prints it.
struct StatusRecord {
    std::string phase;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::uint64_t rate = 0;
    int attempt = 0;
    std::uint32_t code = 0;
};

// The record on `line` (without its line feed), or nothing when the line is not exactly one.
std::optional<StatusRecord> parseStatusRecord(const std::string& line);

}  // namespace quorvane::test

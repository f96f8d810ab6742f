/*
 * Reads a progress line back into its fields with one sscanf pattern.
 */
#include "support/status_record.h"

#include <cstdio>

namespace quorvane::test {

std::optional<StatusRecord> parseStatusRecord(const std::string& line) {
    char phase[32];
    unsigned long long done = 0, total = 0, rate = 0;
    int attempt = 0;
    unsigned long code = 0;
    char trailing = 0;
    // Leftover text after the code fills %c and makes the count 7, so only exactly 6 conversions
    // pass.
    if (std::sscanf(line.c_str(), "FAC_PROGRESS|%31[a-z]|%llu|%llu|%llu|%d|%lu%c", phase, &done,
                    &total, &rate, &attempt, &code, &trailing) != 6) {
        return std::nullopt;
    }
    return StatusRecord{phase, done, total, rate, attempt, static_cast<std::uint32_t>(code)};
}

}  // namespace quorvane::test

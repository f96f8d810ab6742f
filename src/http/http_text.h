#pragma once

// The text rules of the HTTP exchange: numbers, Content-Range values and entity validators.
// Pure functions; they never throw.

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane {

// True when all of `text` is a decimal number (leading zeros allowed; no sign, space or other
// character) that fits in 64 bits; the value goes to `value`. Empty text is false and leaves
// `value` untouched.
bool parseDecimalU64(std::wstring_view text, std::uint64_t& value);

// True when `value` is "bytes F-L/T" with F == expectedFirst, L >= F, L < expectedSize and
// T == expectedSize; L goes to `last`.
bool parseContentRange(std::wstring_view value, std::uint64_t expectedFirst,
                       std::uint64_t expectedSize, std::uint64_t& last);

// Each code unit 0x20..0x7E as its byte; the empty string when any code unit is outside that
// range, never a partial text.
std::string toPrintableAscii(std::wstring_view text);

// `validator` itself, or empty when it holds a CR or LF or is longer than 1024 bytes.
std::string usableValidator(std::string_view validator);

}  // namespace quorvane

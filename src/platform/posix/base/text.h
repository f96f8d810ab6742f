#pragma once

#include <string>
#include <string_view>

namespace quorvane::layer {

// Wide text of the layer is wchar_t, 32 bits wide: it holds whole code points, and UTF-16
// surrogate pairs too, which a program written for Windows builds. The host speaks UTF-8.
// What is not a Unicode scalar value (a lone surrogate, a value beyond U+10FFFF, a malformed or
// overlong UTF-8 sequence) becomes U+FFFD.
struct Utf8Text {
    std::string bytes;
    bool replaced = false;  // something in the wide text was not a scalar value
};
Utf8Text encodeUtf8(std::wstring_view text);
std::string toUtf8(std::wstring_view text);
std::wstring fromUtf8(std::string_view text);

// Runs `entry` with the host's UTF-8 command line as wide text, as wmain receives it on Windows,
// in a process that a write to a pipe without a reader does not end (SIGPIPE ignored).
int runWithWideArguments(int argc, char** argv, int (*entry)(int, const wchar_t* const*));

}  // namespace quorvane::layer

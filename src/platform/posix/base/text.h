#pragma once

#include <string>
#include <string_view>

namespace quorvane::layer {

// Wide text of the layer is UTF-32 (wchar_t); the host speaks UTF-8. Code points that cannot be
// encoded become U+FFFD.
std::string toUtf8(std::wstring_view text);
std::wstring fromUtf8(std::string_view text);

// Runs `entry` with the host's UTF-8 command line as wide text, as wmain receives it on Windows.
int runWithWideArguments(int argc, char** argv, int (*entry)(int, const wchar_t* const*));

}  // namespace quorvane::layer

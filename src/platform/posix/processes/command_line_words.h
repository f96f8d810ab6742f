#pragma once

#include <string>
#include <vector>

namespace quorvane::layer {

// The Microsoft C runtime's rules: 2n backslashes before a quote are n backslashes and the quote
// opens or closes a quoted part, 2n+1 are n and a literal quote; "" inside a quoted part is a
// literal quote; other backslashes are literal. The first word knows no escapes.
std::vector<std::wstring> splitCommandLine(const std::wstring& line);

}  // namespace quorvane::layer
